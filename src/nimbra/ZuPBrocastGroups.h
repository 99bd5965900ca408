#pragma once
// A broadcast subscription request for RkService::subscribe and unsubscribe: app-id sets,
// groups, or app groups, according to the type fixed at construction.
#include <cstdint>

#include "nimbra/Export.h"
#include "nimbra/UInt32tSet.h"

namespace nimbra {

class NIMBRA_API ZuPBrocastGroups {
public:
    enum SubscribeType : int {
        AppID = 1,
        Group = 2,
        AppGroup = 3,
    };

    explicit ZuPBrocastGroups(SubscribeType type);
    ZuPBrocastGroups(const ZuPBrocastGroups& other);
    ZuPBrocastGroups& operator=(const ZuPBrocastGroups& other);
    ~ZuPBrocastGroups();

    // AppID only: appends a copy of `ids`.
    void subscribeAppId(UInt32tSet& ids);
    // Group only: note the order, group id first, group type second.
    void joinGroup(uint64_t groupId, uint64_t groupType);
    // Group type first, group id second.
    void addAppGroup(uint64_t groupType, uint64_t groupId, UInt32tSet& ids);

    SubscribeType type() const;
    int count() const;
    // 0 when i is at or beyond count().
    uint64_t groupIdAt(int i) const;
    uint64_t groupTypeAt(int i) const;
    // A shared empty set when i is at or beyond count().
    const UInt32tSet& appIdSetAt(int i) const;

private:
    struct Block;
    Block* m_block;
    SubscribeType m_type;
};

}  // namespace nimbra
