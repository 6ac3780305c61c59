/*
 * Tries to give one thread real-time scheduling in two steps and reports which of them worked.
 * makeRealtime calls the steps through a table of function pointers, first the D-Bus request and,
 * if that fails, SCHED_FIFO. A failed step leaves its reason in a string, and the reasons end up
 * in the one-line text of the outcome. systemSchedulingSteps supplies the real pair, which a
 * caller can replace through the last argument.
 */
#include "audiocore/Scheduling.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstring>

namespace qmaudio::detail {

namespace {

// RealtimeKit refuses a process whose RLIMIT_RTTIME exceeds its limit
// (200 ms by default): a real-time thread that never blocks is stopped.
constexpr rlim_t kRtTimeUsec = 200000;

// The connection is private, so this function has to close it before it drops the reference; a
// shared bus connection must not be closed by its users.
bool ViaRealtimeKit(pid_t tid, int priority, std::string* why) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (!bus) {
    *why = std::string("no system bus (") + (err.message ? err.message : "unknown") + ")";
    // The message belongs to err, so it is copied into why before this call frees it.
    dbus_error_free(&err);
    return false;
  }
  // libdbus ends the process by default when a bus connection obtained this way is lost. That must
  // not happen over a scheduling request.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  if (!dbus_bus_name_has_owner(bus, "org.freedesktop.RealtimeKit1", nullptr)) {
    *why = "RealtimeKit is not running";
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return false;
  }

  // Lowering the hard limit may not be undone without privileges: after a
  // refusal the thread keeps the limit, which is only a safety net.
  rlimit old{};
  const bool haveOld = getrlimit(RLIMIT_RTTIME, &old) == 0;
  // The limit is lowered when it is above 200 ms and is not raised when the process already has a
  // smaller one.
  if (haveOld && (old.rlim_max == RLIM_INFINITY || old.rlim_max > kRtTimeUsec)) {
    rlimit lim{kRtTimeUsec, kRtTimeUsec};
    setrlimit(RLIMIT_RTTIME, &lim);
  }

  bool ok = false;
  DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                  "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
  if (msg) {
    dbus_uint64_t thread = dbus_uint64_t(tid);
    dbus_uint32_t prio = dbus_uint32_t(priority);
    // The types and their order must match the method's signature, a 64-bit thread id followed by
    // a 32-bit priority.
    dbus_message_append_args(msg, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, msg, 1000, &err);
    if (reply) {
      ok = true;
      dbus_message_unref(reply);
    } else {
      *why = std::string("RealtimeKit: ") + (err.message ? err.message : "no answer");
    }
    dbus_message_unref(msg);
  } else {
    *why = "RealtimeKit: out of memory";
  }
  dbus_error_free(&err);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  if (!ok && haveOld) setrlimit(RLIMIT_RTTIME, &old);
  return ok;
}

bool ViaFifo(pthread_t thread, int priority, std::string* why) {
  sched_param p{};
  p.sched_priority = priority;
  // pthread functions return the error number and do not report it through errno, so strerror
  // takes the return value.
  const int e = pthread_setschedparam(thread, SCHED_FIFO, &p);
  if (e == 0) return true;
  *why = std::string("SCHED_FIFO: ") + std::strerror(e);
  return false;
}

}  // namespace

const SchedulingSteps& systemSchedulingSteps() {
  static const SchedulingSteps steps{&ViaRealtimeKit, &ViaFifo};
  return steps;
}

// With priority 10 and a refused D-Bus step, a successful second step gives Fifo, 10 and a text
// that still carries the first refusal. If both fail, how and priority keep their defaults, Normal
// and 0.
SchedulingOutcome makeRealtime(pid_t tid, pthread_t thread, int priority, const SchedulingSteps& steps) {
  SchedulingOutcome out;
  std::string kitWhy, fifoWhy;
  const std::string prio = " priority " + std::to_string(priority);
  if (steps.realtimeKit(tid, priority, &kitWhy)) {
    out.how = Scheduling::RealtimeKit;
    out.priority = priority;
    out.text = "real-time through RealtimeKit," + prio;
  } else if (steps.fifo(thread, priority, &fifoWhy)) {
    out.how = Scheduling::Fifo;
    out.priority = priority;
    out.text = "real-time SCHED_FIFO," + prio + " (" + kitWhy + ")";
  } else {
    out.text = "normal scheduling (" + kitWhy + "; " + fifoWhy + ")";
  }
  return out;
}

}  // namespace qmaudio::detail
