// fxsim's computer-link line: several stations, each a PLC of its own,
// behind one connection. Requests carry the station number; only that
// station answers, and a request for a station that is not on the line (or
// is switched off) goes unanswered, as on a real multidrop bus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/computer_link/link.h"
#include "plc.h"

namespace fxsim {

class LinkLine : public Framer {
  public:
    // One station per number, each with the profile's memory and model.
    // The fault plan is the line's: each answered request draws from it.
    LinkLine(const std::vector<uint32_t>& stations, const Profile& profile,
             fxclient::link::Framing framing, FaultPlan plan, uint32_t charTimeoutMs = 500);

    std::vector<Action> feed(std::string_view bytes, uint64_t nowMs) override;
    void expire(uint64_t nowMs) override;
    std::optional<uint64_t> deadline() const override;
    void reset() override;

    // Another connection's framing over the same stations.
    std::unique_ptr<LinkLine> sibling() const;

    // A station's PLC, or nullptr.
    Plc* station(uint32_t number);
    std::vector<uint32_t> stations() const;
    // A switched-off station hears nothing and answers nothing.
    void setPowered(uint32_t number, bool on);
    // Whether remote RUN/STOP is allowed (refused with NAK 18H when not).
    void setRemoteAllowed(bool on) { remote_ = on; }
    bool running(uint32_t number) const;
    // The counters of every station added up.
    Stats totals() const;

  private:
    struct Station {
        std::unique_ptr<Plc> plc;
        bool powered = true;
        bool running = true;
    };
    // Characters the block in frame_ takes in all, once that is known.
    std::optional<size_t> blockLength() const;
    Action answer(std::string_view block);
    Action evaluate(Station& s, uint32_t number, std::string_view block, uint32_t waitDigit);
    void applyFault(Action& a, uint32_t number);

    LinkLine(const LinkLine& other);

    std::shared_ptr<std::map<uint32_t, Station>> stationsPtr_;
    std::map<uint32_t, Station>& stations_;
    const Profile* profile_;
    fxclient::link::Framing framing_;
    std::shared_ptr<FaultPlan> plan_;
    uint32_t timeoutMs_;
    bool remote_ = true;  // per connection; set on each (fxsim sets it on both)
    std::string frame_;
    std::vector<std::pair<Device, uint32_t>> pending_;  // writes of the request being answered
    int pendingRun_ = -1;                               // RR 1, RS 0
    uint64_t lastMs_ = 0;
    uint64_t skipped_ = 0;
    uint32_t heard_ = 0;  // characters of unanswered host blocks since the last request
};

}  // namespace fxsim
