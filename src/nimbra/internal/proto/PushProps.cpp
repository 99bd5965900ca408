#include "nimbra/internal/proto/PushProps.h"

#include <utility>

#include "common/WireElements.h"

namespace nimbra {
namespace protocol {
namespace service {

void readProps(const TransCommonV3::Unpack& unpack, PushPropMap& props, PushPropMap& spare) {
    recycleProps(props, spare);
    uint32_t count = 0;
    if (!TransCommonV3::wireGetCount(unpack, count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t key = unpack.pop_uint32();
        const TransCommonV3::Varstr text = unpack.pop_varstr_ptr();
        if (unpack.failed()) return;
        if (props.find(key) != props.end()) continue;
        if (spare.empty()) {
            props.emplace(key, text.str());
            continue;
        }
        auto node = spare.extract(spare.begin());
        node.key() = key;
        node.mapped().assign(text.data != nullptr ? text.data : "", text.size);
        props.insert(std::move(node));
    }
}

void PushPropViews::read(const TransCommonV3::Unpack& unpack) {
    m_entries.clear();
    uint32_t count = 0;
    if (!TransCommonV3::wireGetCount(unpack, count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t key = unpack.pop_uint32();
        const TransCommonV3::Varstr text = unpack.pop_varstr_ptr();
        if (unpack.failed()) return;
        m_entries.push_back(
            Entry{key, text.data != nullptr ? std::string_view(text.data, text.size) : std::string_view()});
    }
}

std::string_view PushPropViews::find(uint32_t key) const {
    for (const Entry& entry : m_entries)
        if (entry.key == key) return entry.text;
    return std::string_view();
}

void recycleProps(PushPropMap& props, PushPropMap& spare) {
    // merge moves every node whose key spare lacks; what stays (a key spare has) is freed.
    spare.merge(props);
    props.clear();
}

}  // namespace service
}  // namespace protocol
}  // namespace nimbra
