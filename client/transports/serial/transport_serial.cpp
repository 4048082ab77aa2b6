// Local serial ports through the driver's serial backend (termios on Linux,
// the Win32 communications API on Windows), at any speed and framing the
// backend takes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal.h"
#include "serial/backend.h"
#include "transports/transports.h"

#if !defined(_WIN32)
#include <climits>
#include <cstdlib>
#endif

namespace fxclient::detail {
namespace {

namespace ser = zel::serial;

using Clock = Transport::Clock;

constexpr uint32_t kQueueBytes = 1200;
constexpr uint8_t kErrorChar = 0xFC;
// Longest port name the backends take (ZEL_PORT_NAME_SIZE without its NUL).
constexpr size_t kNameMax = ZEL_PORT_NAME_SIZE - 1;
// Reads that drain stale input, at most.
constexpr int kDrainReads = 16;

uint32_t msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(std::min<int64_t>((left.count() + 999) / 1000, 0x7FFFFFFF));
}

// A time-out for the port from the time left: rounded down to whole steps
// where it is long, so that successive calls ask for the same value and the
// port's time-outs are not set again on every call (a wait that ends early
// is simply taken up again by the caller with what is left).
uint32_t steadied(uint32_t ms, uint32_t step) {
    return ms > step ? ms / step * step : ms;
}

uint8_t parityCode(char p) {
    return p == 'E' ? 2 : p == 'O' ? 1 : 0;
}

// The backend's name for a port as given: the name itself, or a longer path
// (a /dev/serial/by-id link) followed to its device, as it leads now.
Result<std::string> backendName(const std::string& given) {
    std::string device = given;
#if !defined(_WIN32)
    // The backend takes names of at most 11 characters, under /dev/ unless
    // they start with '/'.
    if (device.size() > kNameMax && device.starts_with('/')) {
        char real[PATH_MAX];
        if (realpath(device.c_str(), real) == nullptr) {
            return Error{ErrorCode::kTransportDown, "the path leads to no device now"};
        }
        device = real;
    }
    if (device.starts_with("/dev/") && device.size() > kNameMax) {
        device = device.substr(5);
    }
#endif
    if (device.size() > kNameMax) {
        return Error{ErrorCode::kBadName,
                     "port names hold at most 11 characters (COM12, ttyUSB0, pts/3)" +
                         (device == given ? std::string() : "; it leads to '" + device + "'")};
    }
    return device;
}

// Why a port did not open, with what to do about it: each cause has its own
// cure, so they are told apart where the system says which it was.
std::string openFailure(const std::string& device) {
#if defined(_WIN32)
    return "cannot open " + device +
           " (no such port, or another program holds it: close GX Works, a terminal program or "
           "another fxgate)";
#else
    const int error = errno;
    const std::string path = device.starts_with("/") ? device : "/dev/" + device;
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "no port " + device +
                   " (is the adapter plugged in? ls /dev/serial/by-id lists the ports)";
        case EACCES:
        case EPERM:
            return "no permission to open " + device +
                   " (add the user to the dialout group: sudo usermod -aG dialout $USER, then "
                   "log in again)";
        case EBUSY:
        case EWOULDBLOCK:
            return device +
                   " is held by another program (another zelfx or fxgate, a terminal program, "
                   "ModemManager; fuser -v " +
                   path + " names it)";
        default:
            return "cannot open " + device + ": " + std::strerror(error);
    }
#endif
}

class SerialTransport final : public LineTransport {
  public:
    SerialTransport(std::string given, Line line) : given_(std::move(given)), line_(line) {}
    ~SerialTransport() override { close(); }

    // The name is followed again at every open: a link that now leads to
    // another device is taken where it leads (the client then checks that
    // the PLC there is the one it had).
    Status open() override {
        if (handle_ != 0) {
            return ok();
        }
        auto device = backendName(given_);
        if (!device) {
            return down(device.error().message);
        }
        const ser::Backend& b = ser::platformBackend();
        ser::Handle h = 0;
        if (!b.open(device->c_str(), &h) || h == 0) {
            return down(openFailure(*device));
        }
        ser::Dcb dcb;
        if (!b.getState(h, &dcb)) {
            b.close(h);
            return down("cannot read the port's settings");
        }
        dcb.BaudRate = line_.baud;
        dcb.ByteSize = line_.dataBits;
        dcb.Parity = parityCode(line_.parity);
        dcb.fParity = dcb.Parity != 0;
        dcb.StopBits = line_.stopBits == 2 ? 2 : 0;
        dcb.fDtrControl = ser::kDtrControlEnable;  // converters draw power from DTR/RTS
        dcb.fRtsControl = ser::kRtsControlEnable;
        dcb.fOutxCtsFlow = false;
        dcb.fOutxDsrFlow = false;
        dcb.fDsrSensitivity = false;
        dcb.ErrorChar = kErrorChar;
        dcb.fErrorChar = false;
        set_ = {};
        set_.ReadTotalTimeoutConstant = ser::kOpenReadTimeoutMs;
        set_.WriteTotalTimeoutConstant = ser::kWriteSlackMs;
        if (!b.setTimeouts(h, &set_)) {
            b.close(h);
            return down("cannot set the port's time-outs");
        }
        if (!b.setState(h, &dcb)) {
            b.close(h);
            return down("the port refuses " + lineText());
        }
        b.setupQueues(h, kQueueBytes, kQueueBytes);
        handle_ = h;
        return ok();
    }

    void close() override {
        if (handle_ != 0) {
            ser::platformBackend().close(handle_);
            handle_ = 0;
        }
    }

    bool isOpen() const override { return handle_ != 0; }

    Status write(std::span<const uint8_t> bytes, Clock::time_point deadline) override {
        if (handle_ == 0) {
            return down("the port is not open");
        }
        ser::Timeouts t = set_;
        t.WriteTotalTimeoutMultiplier = (12000 + line_.baud - 1) / line_.baud;
        t.WriteTotalTimeoutConstant = std::max<uint32_t>(steadied(msUntil(deadline), 100), 1);
        uint32_t written = 0;
        if (!apply(t)) {
            close();
            return down("cannot set the port's time-outs");
        }
        // From here on some characters may be on the line.
        if (!ser::platformBackend().write(handle_, bytes.data(),
                                          static_cast<uint32_t>(bytes.size()), &written)) {
            close();
            return sentSome("writing to the port failed");
        }
        if (written < bytes.size()) {
            close();
            const std::string why = "the line took " + std::to_string(written) + " of " +
                                    std::to_string(bytes.size()) +
                                    " characters (flow control or a stuck port)";
            return written == 0 ? Status(down(why)) : sentSome(why);
        }
        return ok();
    }

    Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
        if (handle_ == 0) {
            return down("the port is not open");
        }
        const ser::Backend& b = ser::platformBackend();
        uint32_t waiting = 0;
        b.queryInput(handle_, &waiting);
        ser::Timeouts t = set_;
        const auto wanted = static_cast<uint32_t>(std::min<size_t>(buffer.size(), 0xFFFF));
        uint32_t ask = wanted;
        if (waiting > 0) {
            // Take what is there without waiting.
            t.ReadIntervalTimeout = ser::kMaxDword;
            t.ReadTotalTimeoutMultiplier = 0;
            t.ReadTotalTimeoutConstant = 0;
            ask = std::min(waiting, wanted);
        } else {
            const uint32_t ms = msUntil(deadline);
            if (ms == 0) {
                return size_t{0};
            }
            // Wait for the first byte until the deadline; after it, end
            // once the line has been quiet for a few characters.
            t.ReadIntervalTimeout = std::max<uint32_t>(5, 4 * 12000 / line_.baud + 1);
            t.ReadTotalTimeoutMultiplier = 0;
            t.ReadTotalTimeoutConstant = steadied(ms, 10);
        }
        uint32_t got = 0;
        if (!apply(t) || !b.read(handle_, buffer.data(), ask, &got)) {
            close();
            return down("reading from the port failed (unplugged or hung up)");
        }
        return size_t{got};
    }

    void discardInput() override {
        if (handle_ == 0) {
            return;
        }
        const ser::Backend& b = ser::platformBackend();
        uint8_t scratch[512];
        for (int i = 0; i < kDrainReads; ++i) {
            uint32_t waiting = 0;
            if (!b.queryInput(handle_, &waiting) || waiting == 0) {
                return;
            }
            ser::Timeouts t = set_;
            t.ReadIntervalTimeout = ser::kMaxDword;
            t.ReadTotalTimeoutMultiplier = 0;
            t.ReadTotalTimeoutConstant = 0;
            uint32_t got = 0;
            if (!apply(t) ||
                !b.read(handle_, scratch, std::min<uint32_t>(waiting, sizeof scratch), &got)) {
                return;
            }
        }
    }

    std::string describe() const override { return given_ + " " + lineText(); }
    bool mayChangePlc() const override { return true; }

  private:
    std::string lineText() const {
        return std::to_string(line_.baud) + " " + std::to_string(line_.dataBits) + line_.parity +
               std::to_string(line_.stopBits);
    }

    Error down(const std::string& why) const {
        return Error{ErrorCode::kTransportDown, describe() + ": " + why};
    }
    Error sentSome(const std::string& why) const {
        return Error{ErrorCode::kOutcomeUnknown, describe() + ": " + why};
    }

    // Sets the port's time-outs unless they already are.
    bool apply(const ser::Timeouts& t) {
        if (std::memcmp(&t, &set_, sizeof t) == 0) {
            return true;
        }
        if (!ser::platformBackend().setTimeouts(handle_, &t)) {
            return false;
        }
        set_ = t;
        return true;
    }

    std::string given_;
    Line line_;
    ser::Handle handle_ = 0;
    ser::Timeouts set_;
};

}  // namespace

Result<std::unique_ptr<Transport>> makeSerialTransport(std::string_view port, const Line& line) {
    const std::string given(trim(port));
    auto bad = [&](ErrorCode code, const std::string& why) {
        return Error{code, "port '" + given + "': " + why};
    };
    if (given.empty()) {
        return bad(ErrorCode::kBadName, "no port named");
    }
    const bool lineOk = line.baud > 0 && line.dataBits >= 5 && line.dataBits <= 8 &&
                        (line.parity == 'N' || line.parity == 'E' || line.parity == 'O') &&
                        (line.stopBits == 1 || line.stopBits == 2);
    if (!lineOk) {
        return bad(
            ErrorCode::kBadValue,
            "line settings need a speed, 5-8 data bits, parity N, E or O and 1 or 2 stop bits");
    }
    // A path that leads nowhere yet is taken: the device may come later.
    if (auto device = backendName(given); !device && device.error().code == ErrorCode::kBadName) {
        return bad(ErrorCode::kBadName, device.error().message);
    }
    return std::unique_ptr<Transport>(std::make_unique<SerialTransport>(given, line));
}

}  // namespace fxclient::detail
