// SharedLine: one transport, many clients, one exchange at a time.
#include <mutex>

#include "zelfx/fxclient.hpp"

namespace fxclient {
namespace {

class OwnedLine final : public SharedLine, public std::enable_shared_from_this<OwnedLine> {
  public:
    explicit OwnedLine(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}

    std::unique_ptr<Transport> attach() override;
    Usage usage() const override {
        std::lock_guard lock(stats_);
        Usage u = usage_;
        u.age =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Transport::Clock::now() - born_);
        return u;
    }
    std::string describe() const override { return transport_->describe(); }

    std::recursive_mutex line;  // held through one exchange
    Transport& transport() { return *transport_; }

    void began() { start_ = Transport::Clock::now(); }
    void ended() {
        const auto took = Transport::Clock::now() - start_;
        std::lock_guard lock(stats_);
        ++usage_.exchanges;
        usage_.busy += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    }

  private:
    std::unique_ptr<Transport> transport_;
    mutable std::mutex stats_;
    Usage usage_;
    Transport::Clock::time_point born_ = Transport::Clock::now();
    Transport::Clock::time_point start_;
};

// One client's view of the line. Opening, closing and every byte go to the
// line's transport under the line's lock, so that a call outside an
// exchange (a close after an error) never cuts into another's exchange.
class Attached final : public Transport {
  public:
    explicit Attached(std::shared_ptr<OwnedLine> l) : line_(std::move(l)) {}

    Status open() override {
        std::lock_guard lock(line_->line);
        return line_->transport().isOpen() ? ok() : line_->transport().open();
    }
    void close() override {
        std::lock_guard lock(line_->line);
        line_->transport().close();
    }
    bool isOpen() const override {
        std::lock_guard lock(line_->line);
        return line_->transport().isOpen();
    }
    Status write(std::span<const uint8_t> bytes, Clock::time_point deadline) override {
        std::lock_guard lock(line_->line);
        return line_->transport().write(bytes, deadline);
    }
    Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
        std::lock_guard lock(line_->line);
        return line_->transport().read(buffer, deadline);
    }
    void discardInput() override {
        std::lock_guard lock(line_->line);
        line_->transport().discardInput();
    }
    bool deliversLate() const override { return line_->transport().deliversLate(); }
    bool reopenDropsLate() const override { return line_->transport().reopenDropsLate(); }
    // One mark for the line: a late reply to one station's request would
    // reach the next exchange, whichever station it is for.
    void markUnsettled(std::chrono::milliseconds quiet) override {
        std::lock_guard lock(line_->line);
        line_->transport().markUnsettled(quiet);
    }
    std::chrono::milliseconds unsettled() const override {
        std::lock_guard lock(line_->line);
        return line_->transport().unsettled();
    }
    bool mayChangePlc() const override { return false; }  // stations answer by number
    std::string describe() const override { return line_->transport().describe(); }

    void beginExchange() override {
        line_->line.lock();
        line_->began();
    }
    void endExchange() override {
        line_->ended();
        line_->line.unlock();
    }

  private:
    std::shared_ptr<OwnedLine> line_;
};

std::unique_ptr<Transport> OwnedLine::attach() {
    return std::make_unique<Attached>(shared_from_this());
}

}  // namespace

Result<std::shared_ptr<SharedLine>> SharedLine::open(std::string_view port,
                                                     const TransportOptions& options) {
    auto t = makeTransport(port, options);
    if (!t) {
        return t.error();
    }
    return adopt(std::move(*t));
}

std::shared_ptr<SharedLine> SharedLine::adopt(std::unique_ptr<Transport> transport) {
    return std::make_shared<OwnedLine>(std::move(transport));
}

}  // namespace fxclient
