#pragma once
// The high-accuracy timer alarm an event loop consults on every pass: loop timers run every
// pass, one-shot timers when due. Used only on the loop's thread.
#include <cstdint>
#include <functional>
#include <list>
#include <map>

namespace TransCommonV3 {

class TimerAlarmCallback {
public:
    using OneShot = std::function<void()>;
    // Names a one-shot timer; cancelling one that has fired or was cancelled does nothing.
    using Handle = uint64_t;

    virtual ~TimerAlarmCallback() = default;
    // Milliseconds the loop may wait before the next onTimer.
    virtual uint32_t nextTimeout(uint64_t nowMs) = 0;
    virtual void onTimer(uint64_t nowMs) = 0;
    // A one-shot timer due at `expiryMs` (loop milliseconds); alarms without one-shot timers
    // keep these defaults, which schedule nothing.
    virtual Handle addOneShot(uint64_t expiryMs, OneShot callback) {
        (void)expiryMs;
        (void)callback;
        return 0;
    }
    virtual void cancelOneShot(Handle handle) { (void)handle; }
};

// A timer run on every loop pass. A loop waits for it only as long as msUntilDue says: a timer
// with work of its own in time says when; one that only serves what wakes the loop anyway (a
// queue with a pipe notify) keeps the default, never.
class HighAccuTimerBase {
public:
    static constexpr uint32_t kNever = UINT32_MAX;

    HighAccuTimerBase();
    virtual ~HighAccuTimerBase() = default;
    virtual void run() = 0;
    virtual uint32_t msUntilDue(uint64_t nowMs) {
        (void)nowMs;
        return kNever;
    }
    uint32_t id() const { return m_id; }

private:
    uint32_t m_id;
};

template <typename T> class HighAccuLoopTimer : public HighAccuTimerBase {
public:
    using Member = void (T::*)();
    using DueMember = uint32_t (T::*)(uint64_t nowMs);
    HighAccuLoopTimer(T* object, Member member, DueMember due = nullptr)
        : m_object(object), m_member(member), m_due(due) {}
    void run() override {
        if (m_object != nullptr && m_member != nullptr) (m_object->*m_member)();
    }
    uint32_t msUntilDue(uint64_t nowMs) override {
        return m_object != nullptr && m_due != nullptr ? (m_object->*m_due)(nowMs) : kNever;
    }

private:
    T* m_object;
    Member m_member;
    DueMember m_due;
};

class HighAccuTimerAlarm : public TimerAlarmCallback {
public:
    HighAccuTimerAlarm() = default;
    ~HighAccuTimerAlarm() override;
    HighAccuTimerAlarm(const HighAccuTimerAlarm&) = delete;
    HighAccuTimerAlarm& operator=(const HighAccuTimerAlarm&) = delete;

    uint32_t nextTimeout(uint64_t nowMs) override;
    void onTimer(uint64_t nowMs) override;

    // Appends a loop timer calling object->member() every pass; `due`, when given, says how long
    // the loop may wait for it. Returns its id.
    template <typename T>
    uint32_t addLoopTimer(T* object, void (T::*member)(), uint32_t (T::*due)(uint64_t) = nullptr) {
        return addLoopTimer(new HighAccuLoopTimer<T>(object, member, due));
    }
    uint32_t addLoopTimer(HighAccuTimerBase* timer);  // takes ownership
    Handle addOneShot(uint64_t expiryMs, OneShot callback) override;
    void cancelOneShot(Handle handle) override;
    size_t pendingOneShots() const { return m_oneShots.size(); }

    void setCoarse(bool coarse) { m_coarse = coarse; }
    bool coarse() const { return m_coarse; }

    // Without a pipe to wake the loop, the loop timers are looked at this often. With one
    // (coarse), the loop waits for the earliest one-shot timer or loop timer that is due.
    static constexpr uint32_t kFineWaitMs = 3;

private:
    std::list<HighAccuTimerBase*> m_loopTimers;
    struct Pending {
        Handle handle;
        OneShot callback;
    };
    std::multimap<uint64_t, Pending> m_oneShots;
    std::map<Handle, std::multimap<uint64_t, Pending>::iterator> m_byHandle;
    Handle m_nextHandle = 1;
    bool m_coarse = false;
};

}  // namespace TransCommonV3
