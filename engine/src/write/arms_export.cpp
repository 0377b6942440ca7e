// The arms metadata export: one record per arm, in document order.
#include "write/arms_export.hpp"

#include <cmath>

#include "write/json_writer.hpp"

namespace velmora {

std::string arms_json(std::span<const ArmIdentity> arms, const ArmIdSet& active_arm_ids,
                      const ArmLatencies& arm_latencies) {
    std::string out;
    out.push_back('[');
    bool first = true;
    for (const ArmIdentity& arm : arms) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"arm_id\":");
        json::append_integer(out, arm.arm_id);
        out.append(",\"model_name\":");
        json::append_string(out, arm.model_name);
        out.append(",\"model_provider\":");
        json::append_string(out, arm.model_provider);
        out.append(",\"system_prompt\":");
        json::append_string(out, arm.system_prompt);
        out.append(active_arm_ids.contains(arm.arm_id) ? ",\"is_active\":true"
                                                          : ",\"is_active\":false");
        out.append(",\"avg_latency_last_n\":");
        const std::optional<double> latency = arm_latencies.latency_of(arm.arm_id);
        if (latency) {
            json::append_number_or_null(out, *latency);
        } else {
            out.append("null");
        }
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

}  // namespace velmora
