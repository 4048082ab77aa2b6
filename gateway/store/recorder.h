// Keeps every tag's numeric changes in the store's history (bools 0/1, a
// gap while the quality is not good), so that the page's chart and
// GET /api/plcs/{plc}/tags/{tag}/history reach back past a restart.
#pragma once

#include <memory>

#include "core/gateway.h"
#include "store/store.h"

namespace fxgate::store {

class HistoryRecorder : public FrontEnd {
  public:
    ~HistoryRecorder() override { detach(); }
    std::string_view name() const override { return "store"; }
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override;

  private:
    TagCache::Subscription subscription_;
    std::shared_ptr<Store> store_;
};

}  // namespace fxgate::store
