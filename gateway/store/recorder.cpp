/*
 * Hooks the history recorder onto a gateway. On attach it gets the shared Store for the configured
 * settings, builds a "plc/tag" key for each configured tag, and subscribes to the tag cache. Each
 * tag change then goes to Store::record. A good value that cannot be plotted is skipped, and any
 * change whose quality is not good is recorded as NaN, which the store keeps as a gap.
 */
#include "store/recorder.h"

#include <cmath>
#include <limits>

#include "core/history.h"

namespace fxgate::store {

bool HistoryRecorder::attach(Gateway& gateway, std::string&) {
    // A second attach drops the earlier subscription first, so only one callback records at a
    // time.
    detach();
    store_ = shared(settingsOf(gateway.config()));
    // The callback looks up keys[c->plc][c->tag], so the positions follow the order of
    // config().plcs and of each plc's tags.
    std::vector<std::vector<std::string>> keys;
    for (const auto& p : gateway.config().plcs) {
        keys.emplace_back();
        for (const auto& t : p.tags) {
            keys.back().push_back(p.name + "/" + t.name);
        }
    }
    // The callback holds a raw Store pointer, while store_ owns the Store; shutdown drops the
    // subscription before it resets store_.
    subscription_ = gateway.cache().subscribe([store = store_.get(),
                                               keys = std::move(keys)](const CacheEvent& e) {
        const auto* c = std::get_if<TagChange>(&e);
        if (c == nullptr) {
            return;
        }
        const auto v = TagHistory::plottable(c->state.value);
        if (!v && c->state.quality == Quality::kGood) {
            return;  // strings and arrays have no trend
        }
        // A change that is not good always becomes NaN, even when its value could be plotted.
        const double value =
            c->state.quality == Quality::kGood && v ? *v : std::numeric_limits<double>::quiet_NaN();
        store->record(
            keys[c->plc][c->tag],
            std::chrono::duration_cast<std::chrono::milliseconds>(c->state.ts.time_since_epoch())
                .count(),
            value);
    });
    return true;
}

void HistoryRecorder::detach() {
    subscription_.reset();
}

void HistoryRecorder::shutdown() {
    detach();
    if (store_) {
        // Queued points are written before this recorder lets go of its share of the store.
        store_->flush();
    }
    store_.reset();
}

}  // namespace fxgate::store
