#include "nimbra/internal/link/Linkage.h"

namespace nimbra {

std::string Linkage::toText(bool shortForm) const {
    std::string text = shortForm ? "" : "Linkage";
    text += "{" + std::to_string(type) + ", " + ip + ":" + std::to_string(port) + "}";
    return text;
}

std::string toText(const std::map<uint64_t, Linkage>& linkages) {
    std::string text = "[";
    for (const auto& entry : linkages)
        text += "ConnId:" + std::to_string(entry.first) + " Link:" + entry.second.toText() + ", ";
    return text + "]";
}

}  // namespace nimbra
