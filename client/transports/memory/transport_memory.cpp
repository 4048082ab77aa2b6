// The in-memory transport for tests: a responder answers each request.
#include <algorithm>
#include <cstring>
#include <thread>

#include "zelfx/fxclient.hpp"

namespace fxclient {
namespace {

// Stands in for a line in tests: write hands the whole request to the responder and queues its
// answer, and read hands back the queued bytes.
class MemoryTransport final : public Transport {
  public:
    explicit MemoryTransport(Responder r) : responder_(std::move(r)) {}

    Status open() override {
        open_ = true;
        return ok();
    }
    void close() override {
        open_ = false;
        input_.clear();
    }
    bool isOpen() const override { return open_; }

    // The answer is queued before any read, so a reply is only ever seen after its request.
    Status write(std::span<const uint8_t> bytes, Clock::time_point) override {
        if (!open_) {
            return down();
        }
        const std::string_view request(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::optional<std::string> answer = responder_(request);
        if (!answer) {
            // The responder saw the request: it may have reached the PLC.
            close();
            return Error{ErrorCode::kOutcomeUnknown, "memory: the line dropped while sending"};
        }
        input_ += *answer;
        return ok();
    }

    // Returns at most buffer.size() bytes and keeps the rest for the next read, so a caller can
    // receive a reply in pieces.
    Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
        if (!open_) {
            return down();
        }
        if (input_.empty()) {
            // Nothing more will come: the wait runs out, as on a silent line.
            std::this_thread::sleep_until(deadline);
            return size_t{0};
        }
        const size_t n = std::min(buffer.size(), input_.size());
        std::memcpy(buffer.data(), input_.data(), n);
        input_.erase(0, n);
        return n;
    }

    // Drops any answer not yet read, as a real line drops stale input.
    void discardInput() override { input_.clear(); }
    std::string describe() const override { return "memory"; }

  private:
    static Error down() { return Error{ErrorCode::kTransportDown, "memory: the line is down"}; }

    Responder responder_;
    std::string input_;
    bool open_ = false;
};

}  // namespace

// Each call builds a closed transport; open() must be called before writing.
std::unique_ptr<Transport> makeMemoryTransport(Responder responder) {
    return std::make_unique<MemoryTransport>(std::move(responder));
}

}  // namespace fxclient
