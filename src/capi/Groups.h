#pragma once
// A subscription request of the flat C interface: the library's own value type behind the
// opaque handle. Owned by the host through nimbra_groups_create/_destroy; not thread-safe.
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/nimbra_c.h"

struct nimbra_groups {
    explicit nimbra_groups(nimbra::ZuPBrocastGroups::SubscribeType type) : groups(type) {}
    nimbra::ZuPBrocastGroups groups;
};
