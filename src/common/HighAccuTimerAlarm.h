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

// A timer run on every loop pass.
class HighAccuTimerBase {
public:
    HighAccuTimerBase();
    virtual ~HighAccuTimerBase() = default;
    virtual void run() = 0;
    uint32_t id() const { return m_id; }

private:
    uint32_t m_id;
};

template <typename T> class HighAccuLoopTimer : public HighAccuTimerBase {
public:
    using Member = void (T::*)();
    HighAccuLoopTimer(T* object, Member member) : m_object(object), m_member(member) {}
    void run() override {
        if (m_object != nullptr && m_member != nullptr) (m_object->*m_member)();
    }

private:
    T* m_object;
    Member m_member;
};

class HighAccuTimerAlarm : public TimerAlarmCallback {
public:
    HighAccuTimerAlarm() = default;
    ~HighAccuTimerAlarm() override;
    HighAccuTimerAlarm(const HighAccuTimerAlarm&) = delete;
    HighAccuTimerAlarm& operator=(const HighAccuTimerAlarm&) = delete;

    uint32_t nextTimeout(uint64_t nowMs) override;
    void onTimer(uint64_t nowMs) override;

    // Appends a loop timer calling object->member() every pass; returns its id.
    template <typename T> uint32_t addLoopTimer(T* object, void (T::*member)()) {
        return addLoopTimer(new HighAccuLoopTimer<T>(object, member));
    }
    uint32_t addLoopTimer(HighAccuTimerBase* timer);  // takes ownership
    Handle addOneShot(uint64_t expiryMs, OneShot callback) override;
    void cancelOneShot(Handle handle) override;
    size_t pendingOneShots() const { return m_oneShots.size(); }

    void setCoarse(bool coarse) { m_coarse = coarse; }
    bool coarse() const { return m_coarse; }

    static constexpr uint32_t kFineWaitMs = 3;
    static constexpr uint32_t kCoarseWaitMs = 50;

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
