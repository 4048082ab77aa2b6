// An SLMP connection to one FX5: requests cut to the family's limits, one
// 3E request at a time or 4E requests matched by serial (strays and late
// replies dropped), typed errors naming device, command and end code, the
// remote password sent on every (re)connect. Used by zelfx's
// `--protocol slmp`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/slmp/slmp.h"
#include "zelfx/fxclient.hpp"

namespace fxclient::slmp {

struct SessionOptions {
    std::string port;  // tcp://HOST:PORT or udp://HOST:PORT
    Frame frame = Frame::k3E;
    Code code = Code::kBinary;
    std::string family = "auto";  // fx5u, fx5uc, fx5uj, fx5s; auto: by type name
    std::string passwordFile;     // empty: no remote password
    std::chrono::milliseconds timeout{1000};
    uint32_t attempts = 2;  // reads are retried; writes are not
};

class Session {
  public:
    // Connects, unlocks and (family auto) reads the type name.
    static Result<std::unique_ptr<Session>> open(const SessionOptions& o);

    const FamilyProfile& family() const { return *family_; }
    const std::string& typeName() const { return typeName_; }

    // `points` values from `head`: bits 0/1, words, or (LCN, LZ, or `dword`
    // on a word device) 32-bit values through random read.
    Result<std::vector<uint32_t>> read(const Address& head, uint32_t points, bool dword = false);
    Status write(const Address& head, const std::vector<uint32_t>& values, bool dword = false);
    // Many runs in the fewest requests the limits allow: word and bit runs
    // packed into multi-block reads (0406), 32-bit runs into random reads
    // (0403), a run too long for one block by batch reads. Values per run,
    // as read() gives them.
    struct Run {
        Address head;
        uint32_t points;
        bool dword = false;
    };
    Result<std::vector<std::vector<uint32_t>>> readAll(const std::vector<Run>& runs);
    Result<TypeName> readTypeName();
    Status runStop(bool run);

  private:
    explicit Session(SessionOptions o) : opt_(std::move(o)) {}
    Status connect();
    // One request and its reply's data; `what` names the device(s).
    Result<std::string> exchange(uint16_t command, uint16_t sub, const std::string& body,
                                 const std::string& what, bool retry);
    Result<std::string> once(uint16_t command, uint16_t sub, const std::string& body,
                             const std::string& what);
    Status checkRange(const Address& head, uint32_t points) const;

    SessionOptions opt_;
    std::unique_ptr<Transport> transport_;
    std::string password_;
    const FamilyProfile* family_ = nullptr;
    std::string typeName_;
    uint16_t serial_ = 0;
};

}  // namespace fxclient::slmp
