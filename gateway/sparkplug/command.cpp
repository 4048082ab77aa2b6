/*
 * Maps tag positions to Sparkplug aliases and checks a DCMD against the configuration. AliasMap
 * numbers the tags of all PLCs in one run after the rebirth alias. checkDeviceCommand resolves
 * each metric to a tag through it and validates every value before returning anything.
 */
#include "sparkplug/command.h"

#include <set>

#include "core/plant.h"
#include "sparkplug/codec.h"

namespace fxgate::sparkplug {

AliasMap::AliasMap(const Config& config) {
    // PLCs with 3 and 2 tags get bases 1 and 4, so their aliases are 1 to 3 and 4 to 5.
    uint64_t next = kRebirthAlias + 1;
    for (const auto& p : config.plcs) {
        base_.push_back(next);
        count_.push_back(p.tags.size());
        next += p.tags.size();
    }
}

std::optional<size_t> AliasMap::tagOf(size_t plc, uint64_t alias) const {
    // alias < base is tested first so the unsigned difference cannot wrap. With base 4 and 2 tags,
    // alias 6 gives 2 and is refused.
    if (plc >= base_.size() || alias < base_[plc] || alias - base_[plc] >= count_[plc]) {
        return std::nullopt;
    }
    return static_cast<size_t>(alias - base_[plc]);
}

std::optional<std::vector<DeviceWrite>> checkDeviceCommand(const Config& config,
                                                           const AliasMap& aliases, size_t plc,
                                                           std::string_view payload,
                                                           std::string& why) {
    const auto metrics = decodeCommand(payload, why);
    if (!metrics) {
        return std::nullopt;
    }
    const PlcConfig& p = config.plcs.at(plc);
    std::vector<DeviceWrite> out;
    std::set<size_t> seen;
    for (const CommandMetric& m : *metrics) {
        std::optional<size_t> tag = m.alias ? aliases.tagOf(plc, *m.alias) : std::nullopt;
        // A name overrides the alias; when both are given, they must resolve to the same tag.
        if (!m.name.empty()) {
            const auto byName = p.findTag(m.name);
            if (!byName || (tag && *tag != *byName)) {
                why = "'" + m.name + "'" +
                      (byName ? " does not have alias " + std::to_string(*m.alias)
                              : " is no tag of PLC '" + p.name + "'");
                return std::nullopt;
            }
            tag = byName;
        }
        if (!tag) {
            // decodeCommand refuses a metric with neither name nor alias, so an unresolved metric
            // here always had an alias.
            why = "alias " + std::to_string(*m.alias) + " is no tag of PLC '" + p.name + "'";
            return std::nullopt;
        }
        const TagConfig& t = p.tags[*tag];
        if (!seen.insert(*tag).second) {
            why = "'" + t.name + "' is written twice in one command";
            return std::nullopt;
        }
        if (auto v = plcValueForWrite(t, m.value); !v) {
            why = "'" + t.name + "': " + v.error().message;
            return std::nullopt;
        }
        out.push_back({*tag, m.value});
    }
    return out;
}

}  // namespace fxgate::sparkplug
