// The builder of subscription requests.
#include "capi/Groups.h"

#include "capi/Guard.h"
#include "nimbra/UInt32tSet.h"

using namespace nimbra;
using namespace nimbra::capi;

namespace {

// A null pointer passes only with a count of 0 and gives an empty set; null with a count of 3 is
// refused before the loop reads from it.
UInt32tSet setOf(const uint32_t* ids, uint32_t count) {
    require(ids != nullptr || count == 0);
    UInt32tSet set;
    for (uint32_t i = 0; i < count; ++i) set.insert(ids[i]);
    return set;
}

// The kind is fixed when the request is created, and each adding function accepts just one, so app
// ids cannot be put into a request made for groups. The null test comes first because the type is
// read through the pointer.
void requireKind(const nimbra_groups* groups, ZuPBrocastGroups::SubscribeType type) {
    require(groups != nullptr && groups->groups.type() == type);
}

}  // namespace

extern "C" {

nimbra_status NIMBRA_CALL nimbra_groups_create(int32_t type, nimbra_groups** out) {
    return guarded("nimbra_groups_create", [&] {
        require(out != nullptr);
        *out = nullptr;
        // The cast below keeps the number as it is, so only these three values may reach it, and
        // each must equal its SubscribeType counterpart.
        require(type == NIMBRA_GROUPS_APP_ID || type == NIMBRA_GROUPS_GROUP || type == NIMBRA_GROUPS_APP_GROUP);
        *out = new nimbra_groups(static_cast<ZuPBrocastGroups::SubscribeType>(type));
        return NIMBRA_OK;
    });
}

// Requests are not registered with the hub, so unlike delegates and listeners they may be
// destroyed inside a callback.
nimbra_status NIMBRA_CALL nimbra_groups_destroy(nimbra_groups* groups) {
    return guarded("nimbra_groups_destroy", [&] {
        require(groups != nullptr);
        delete groups;
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_groups_add_app_ids(nimbra_groups* groups, const uint32_t* ids, uint32_t count) {
    return guarded("nimbra_groups_add_app_ids", [&] {
        requireKind(groups, ZuPBrocastGroups::AppID);
        // The ids are copied out of the host's array, which is not needed once the call returns.
        UInt32tSet set = setOf(ids, count);
        groups->groups.subscribeAppId(set);
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_groups_join(nimbra_groups* groups, uint64_t group_type, uint64_t group_id) {
    return guarded("nimbra_groups_join", [&] {
        requireKind(groups, ZuPBrocastGroups::Group);
        // The C++ builder takes the id first.
        groups->groups.joinGroup(group_id, group_type);
        return NIMBRA_OK;
    });
}

nimbra_status NIMBRA_CALL nimbra_groups_add_app_group(nimbra_groups* groups, uint64_t group_type, uint64_t group_id,
                                                      const uint32_t* ids, uint32_t count) {
    return guarded("nimbra_groups_add_app_group", [&] {
        requireKind(groups, ZuPBrocastGroups::AppGroup);
        UInt32tSet set = setOf(ids, count);
        // Takes the type before the id, the reverse of joinGroup. Both are 64-bit numbers, so the
        // compiler would not notice a swap.
        groups->groups.addAppGroup(group_type, group_id, set);
        return NIMBRA_OK;
    });
}

}  // extern "C"
