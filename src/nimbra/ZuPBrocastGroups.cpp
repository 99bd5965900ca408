/*
 * Collects the entries of a subscription request in parallel lists and reads them back by index.
 * The type given at construction decides which lists count() looks at. The readers check an index
 * against count() and against their own list, and answer with 0 or an empty set when it does not
 * fit.
 */
#include "nimbra/ZuPBrocastGroups.h"

#include <algorithm>
#include <vector>

#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace {

// A usage error of the host: logged with the assertion text and refused, never appended to
// the lists of another subscription type.
bool checkType(bool ok, const char* function, const char* assertion) {
    if (!ok) log::Record("ZuPBrocastGroups", function).msg("assertion failed: ").msg(assertion).error();
    return ok;
}

}  // namespace

// One entry is spread over the lists its type uses, at the same index in each, so whatever appends
// to one list must append to the others of that type.
struct ZuPBrocastGroups::Block {
    std::vector<uint64_t> groupTypes;
    std::vector<uint64_t> groupIds;
    std::vector<UInt32tSet> appIdSets;
};

ZuPBrocastGroups::ZuPBrocastGroups(SubscribeType type) : m_block(new Block), m_type(type) {}
ZuPBrocastGroups::ZuPBrocastGroups(const ZuPBrocastGroups& other)
    : m_block(new Block(*other.m_block)), m_type(other.m_type) {}
ZuPBrocastGroups& ZuPBrocastGroups::operator=(const ZuPBrocastGroups& other) {
    if (this != &other) {
        *m_block = *other.m_block;
        m_type = other.m_type;
    }
    return *this;
}
ZuPBrocastGroups::~ZuPBrocastGroups() { delete m_block; }

void ZuPBrocastGroups::subscribeAppId(UInt32tSet& ids) {
    if (!checkType(m_type == AppID, "subscribeAppId", "mType == AppID")) return;
    // Stores a copy, so later changes to the caller's set do not reach the request.
    m_block->appIdSets.push_back(ids);
}

void ZuPBrocastGroups::joinGroup(uint64_t groupId, uint64_t groupType) {
    if (!checkType(m_type == Group, "joinGroup", "mType == Group")) return;
    m_block->groupIds.push_back(groupId);
    m_block->groupTypes.push_back(groupType);
}

// Appends to all three lists, which keeps index i pointing at the same app group in each.
void ZuPBrocastGroups::addAppGroup(uint64_t groupType, uint64_t groupId, UInt32tSet& ids) {
    m_block->appIdSets.push_back(ids);
    m_block->groupIds.push_back(groupId);
    m_block->groupTypes.push_back(groupType);
}

ZuPBrocastGroups::SubscribeType ZuPBrocastGroups::type() const { return m_type; }

// Taking the shortest of the lists in use means an index below the result is valid in each of
// them: 2 group ids with 1 group type count as 1 entry.
int ZuPBrocastGroups::count() const {
    const size_t types = m_block->groupTypes.size();
    const size_t ids = m_block->groupIds.size();
    const size_t sets = m_block->appIdSets.size();
    switch (m_type) {
        case AppID: return static_cast<int>(sets);
        case Group: return static_cast<int>(std::min(types, ids));
        case AppGroup: return static_cast<int>(std::min({types, ids, sets}));
    }
    // Reached only when m_type holds a number that is none of the enumerators.
    return 0;
}

// The lists a type does not use stay empty, so each index is checked against its own list too.
uint64_t ZuPBrocastGroups::groupIdAt(int i) const {
    // For an AppID request with 2 sets count() is 2 but groupIds is empty, so groupIdAt(0) stops
    // at the last test and gives 0.
    if (i < 0 || i >= count() || static_cast<size_t>(i) >= m_block->groupIds.size()) return 0;
    return m_block->groupIds[static_cast<size_t>(i)];
}

uint64_t ZuPBrocastGroups::groupTypeAt(int i) const {
    if (i < 0 || i >= count() || static_cast<size_t>(i) >= m_block->groupTypes.size()) return 0;
    return m_block->groupTypes[static_cast<size_t>(i)];
}

const UInt32tSet& ZuPBrocastGroups::appIdSetAt(int i) const {
    // Never deleted, so a reference to it stays valid even while the process exits.
    static const UInt32tSet* const kEmpty = new UInt32tSet();
    if (i < 0 || i >= count() || static_cast<size_t>(i) >= m_block->appIdSets.size()) return *kEmpty;
    return m_block->appIdSets[static_cast<size_t>(i)];
}

}  // namespace nimbra
