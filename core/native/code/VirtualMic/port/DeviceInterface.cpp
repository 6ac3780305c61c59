/*
 * Answers device-control requests over Unix-domain sockets from one poll thread, and gives clients
 * a blocking call to send them. Publish binds a socket and hands its entry to ThreadMain, which
 * accepts peers and passes each readable connection to Serve; that runs the entry's handler and
 * sends back the answer. mutex_ guards the entry list and the quit and closing flags, but is
 * released during poll and handlers, so other threads set a flag and call Wake instead of closing
 * descriptors in use. A client must Connect first; late_ then carries a timed-out request over to
 * the next call.
 */
#include "DeviceInterface.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Paths.h"

namespace qm::vmic::port {
namespace {

// Copies instead of casting because the field may be unaligned: after 5 input bytes the output
// length starts at offset 9.
std::uint32_t ReadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

void WriteU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Equal length is refused too, so at least one zero byte from the memset remains to end the
  // path.
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// How long a listening socket rests after accept ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The descriptor is never read; it only occupies a slot that RefuseWaitingPeer can free.
int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Compares the user the kernel recorded for the connection with our effective user; if the lookup
// fails, the peer is refused.
bool PeerIsOurUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

}  // namespace

std::string DefaultInterfaceDir() {
  std::string runtime = qm::platform::RuntimeDir();
  if (runtime.empty()) return std::string();
  std::string dir = qm::platform::JoinPath(runtime, "devices");
  return qm::platform::EnsurePrivateDir(dir) ? dir : std::string();
}

// ---- server --------------------------------------------------------------

struct InterfaceServer::Entry {
  std::string name;
  std::string path;
  Handler handler;
  // The entry owns these descriptors but has no destructor, so whoever erases it must first close
  // them and unlink the path.
  int listenFd = -1;
  std::vector<int> clients;
  bool closing = false;
  std::chrono::steady_clock::time_point restUntil{};  // server thread only
};

InterfaceServer::InterfaceServer(std::string dir)
    : dir_(std::move(dir)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), reserveFd_(OpenReserve()) {}

// quit_ is set under the lock because the loop tests it there. The descriptors are closed only
// after the join, when the thread can no longer poll them.
InterfaceServer::~InterfaceServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  for (auto& e : entries_) {
    for (int c : e->clients) close(c);
    if (e->listenFd >= 0) {
      close(e->listenFd);
      unlink(e->path.c_str());
    }
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  if (reserveFd_ >= 0) close(reserveFd_);
}

void InterfaceServer::Wake() {
  const std::uint64_t one = 1;
  // The eventfd counter stays nonzero until it is read, so a wake sent just before the thread
  // enters poll still makes that poll return at once.
  ssize_t r = write(wakeFd_, &one, sizeof one);
  (void)r;
}

std::string InterfaceServer::PathOf(const std::string& name) const { return qm::platform::JoinPath(dir_, name); }

bool InterfaceServer::Publish(const std::string& name, Handler handler) {
  // Without the wake descriptor the thread could not be told about new entries, and a slash in the
  // name would place the socket outside dir_.
  if (wakeFd_ < 0 || name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (!qm::platform::EnsurePrivateDir(dir_)) {
    errno = EACCES;
    return false;
  }
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  entry->path = PathOf(name);
  entry->handler = std::move(handler);
  sockaddr_un addr;
  if (!FillAddress(entry->path, &addr)) return false;

  struct stat st{};
  if (lstat(entry->path.c_str(), &st) == 0) {
    // lstat does not follow symbolic links, so a link or an ordinary file at this path is left
    // alone and the call fails.
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return false;
    }
    unlink(entry->path.c_str());  // left by a host that ended without cleaning up
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The mode is narrowed before listen, since no peer can connect until the socket listens.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(entry->path.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0) {
    int err = errno;
    close(fd);
    unlink(entry->path.c_str());
    errno = err;
    return false;
  }
  entry->listenFd = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    // The thread starts with the first published entry. If it is already running, it may be
    // polling the old descriptor set, hence the Wake below.
    if (!thread_.joinable()) thread_ = std::thread([this] { ThreadMain(); });
  }
  Wake();
  return true;
}

void InterfaceServer::Unpublish(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searched afresh on each use, because an iterator would not survive changes to entries_ while
  // the wait has released the lock.
  auto find = [&] {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->name == name; });
  };
  auto it = find();
  if (it == entries_.end()) return;
  (*it)->closing = true;
  // With no thread nobody else would erase the entry, and the server thread would wait for itself
  // forever, so both cases clean up here.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
    for (int c : (*it)->clients) close(c);
    close((*it)->listenFd);
    unlink((*it)->path.c_str());
    entries_.erase(it);
    return;
  }
  Wake();
  changed_.wait(lock, [&] { return find() == entries_.end(); });
}

void InterfaceServer::ThreadMain() {
  std::vector<std::uint8_t> rx(kMaxRequestBytes + 1);
  std::vector<std::uint8_t> tx(8 + kMaxOutputBytes);
  std::vector<pollfd> fds;
  struct Slot {
    Entry* entry;
    int clientFd;  // -1 for the listening socket
  };
  std::vector<Slot> slots;

  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    // Drop entries that are being unpublished.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->closing) {
        for (int c : (*it)->clients) close(c);
        close((*it)->listenFd);
        unlink((*it)->path.c_str());
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();

    fds.clear();
    slots.clear();
    // fds and slots are filled in step, so index i means the same descriptor in both; index 0 is
    // the wake descriptor.
    fds.push_back({wakeFd_, POLLIN, 0});
    slots.push_back({nullptr, -1});
    const auto now = std::chrono::steady_clock::now();
    int timeoutMs = -1;
    for (auto& e : entries_) {
      if (now < e->restUntil) {
        // A resting listener is left out of the poll until its time is up.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(e->restUntil - now).count();
        // Rounded up so that poll does not return just before the rest ends and spin with a zero
        // timeout. The shortest rest wins: 99.3 ms and 40 ms left give 100 and 40, so poll waits
        // 40 ms.
        timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
      } else {
        fds.push_back({e->listenFd, POLLIN, 0});
        slots.push_back({e.get(), -1});
      }
      for (int c : e->clients) {
        fds.push_back({c, POLLIN, 0});
        slots.push_back({e.get(), c});
      }
    }
    // From here to the next lock, other threads may append entries or mark them closing. The Entry
    // pointers in slots survive that, as the vector holds the entries by pointer.
    lock.unlock();
    int r = poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0 && errno != EINTR) {
      lock.lock();
      break;
    }
    if (fds[0].revents) {
      std::uint64_t v;
      // Reading resets the counter, so several wakes collapse into one pass and the next poll can
      // block again.
      ssize_t n = read(wakeFd_, &v, sizeof v);
      (void)n;
    }
    // The client lists change only once the lock is held again. Closing dropped descriptors late
    // also keeps accept4 from reusing a number in this pass that is still listed for the old
    // client.
    std::vector<std::pair<Entry*, int>> accepted, dropped;
    for (std::size_t i = 1; i < fds.size() && r > 0; ++i) {
      if (!fds[i].revents) continue;
      Entry* e = slots[i].entry;
      if (slots[i].clientFd < 0) {
        int c = accept4(e->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          if (OutOfDescriptors(errno)) RefuseWaitingPeer(*e);
          continue;
        }
        if (!PeerIsOurUser(c)) {
          close(c);
          continue;
        }
        accepted.emplace_back(e, c);
        continue;
      }
      int c = slots[i].clientFd;
      const bool hangup = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      // Served before the hangup is acted on, so a request that arrived together with the peer's
      // close still reaches the handler.
      if (fds[i].revents & POLLIN) Serve(*e, c, hangup, rx, tx);
      const bool keep = !hangup;
      if (!keep) dropped.emplace_back(e, c);
    }
    lock.lock();
    for (auto& [e, c] : accepted) e->clients.push_back(c);
    for (auto& [e, c] : dropped) {
      auto& v = e->clients;
      v.erase(std::remove(v.begin(), v.end(), c), v.end());
      close(c);
    }
  }
  changed_.notify_all();
}

// Out of descriptors, the waiting peer would keep the listener readable and
// the loop spinning. The reserve descriptor makes room to accept that peer
// and close it at once (it sees its connection end); then the listener
// rests a little, so a flood of peers costs no more than a few wake-ups a
// second. Served again as soon as descriptors are free.
void InterfaceServer::RefuseWaitingPeer(Entry& entry) {
  // Closing the reserve first frees the slot that the accept4 below needs.
  if (reserveFd_ >= 0) {
    close(reserveFd_);
    reserveFd_ = -1;
  }
  int c = accept4(entry.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) close(c);
  reserveFd_ = OpenReserve();  // may fail while others hold the descriptor; tried again next time
  entry.restUntil = std::chrono::steady_clock::now() + kAcceptBackoff;
}

void InterfaceServer::Serve(Entry& entry, int fd, bool hangup, std::vector<std::uint8_t>& rx,
                            std::vector<std::uint8_t>& tx) {
  ssize_t n = recv(fd, rx.data(), rx.size(), MSG_TRUNC | MSG_DONTWAIT);
  // Zero bytes: the end of the connection, or an empty (malformed) message.
  if (n < 0 || (n == 0 && hangup)) return;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  std::uint64_t information = 0;
  std::uint32_t outputLength = 0;
  const auto length = static_cast<std::size_t>(n);
  // MSG_TRUNC makes recv report the full message length, so an oversized request is caught here
  // though its tail was cut. In a 20-byte message the code is at 0, 12 input bytes start at 4 and
  // the output length is at 16.
  if (length >= 8 && length <= kMaxRequestBytes) {
    const std::uint32_t code = ReadU32(rx.data());
    outputLength = ReadU32(rx.data() + length - 4);
    if (outputLength <= kMaxOutputBytes) {
      // tx is shared by all requests, so without this a handler that fills only part of its output
      // would send bytes of an earlier answer.
      std::memset(tx.data() + 8, 0, outputLength);
      status = entry.handler(code, rx.data() + 4, static_cast<std::uint32_t>(length - 8), tx.data() + 8,
                             outputLength, &information);
    } else {
      outputLength = 0;
    }
  }
  // Keeps the send within what was asked for: with 16 bytes requested and 40 reported, 16 go out
  // in a 24-byte message. A refused request has outputLength 0 and gets the bare 8-byte header.
  if (information > outputLength) information = outputLength;
  WriteU32(tx.data(), static_cast<std::uint32_t>(status));
  WriteU32(tx.data() + 4, static_cast<std::uint32_t>(information));
  ssize_t sent = send(fd, tx.data(), 8 + information, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a peer that does not read its answers loses them
}

// ---- client --------------------------------------------------------------

InterfaceClient::~InterfaceClient() { Close(); }

void InterfaceClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Outstanding answers end with their connection; a count carried over would make the next
  // connection wait for answers that never come.
  late_ = 0;
}

// The limits belong to the socket, so they must be set again after every Connect. 1500 ms becomes
// 1 s and 500000 us.
bool InterfaceClient::SetTimeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    errno = ENOTCONN;
    return false;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Each recv takes one whole message, dropping what does not fit in head, so one call accounts for
// one answer. True can also mean that nothing more has arrived yet, so the caller must check late_
// again.
bool InterfaceClient::DiscardLateAnswers() {
  while (late_ > 0) {
    std::uint8_t head[8];
    const ssize_t n = recv(fd_, head, sizeof head, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      --late_;
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n == 0) errno = ECONNRESET;
    return false;
  }
  return true;
}

bool InterfaceClient::Connect(const std::string& path) {
  Close();
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  fd_ = fd;
  return true;
}

bool InterfaceClient::Control(std::uint32_t code, const void* input, std::size_t inputLength, void* output,
                              std::uint32_t outputLength, NTSTATUS* status, std::uint32_t* information) {
  return Exchange(code, input, inputLength, outputLength, output, outputLength, status, information);
}

bool InterfaceClient::Exchange(std::uint32_t code, const void* input, std::size_t inputLength,
                               std::uint32_t outputLength, void* output, std::uint32_t room, NTSTATUS* status,
                               std::uint32_t* information) {
  if (fd_ < 0) {
    errno = ENOTCONN;
    return false;
  }
  if (late_ > 0) {
    if (!DiscardLateAnswers()) return false;
    if (late_ > 0) {
      errno = EBUSY;
      return false;
    }
  }
  // The three parts leave as a single message; a null input counts as empty whatever inputLength
  // says.
  iovec out[3] = {{&code, 4}, {const_cast<void*>(input), input ? inputLength : 0}, {&outputLength, 4}};
  msghdr msg{};
  msg.msg_iov = out;
  msg.msg_iovlen = 3;
  ssize_t s;
  do {
    s = sendmsg(fd_, &msg, MSG_NOSIGNAL);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    // A message is sent whole or not at all: a send that timed out sent nothing.
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
    return false;
  }

  std::uint32_t head[2] = {0, 0};
  iovec in[2] = {{head, sizeof head}, {output, output ? room : 0}};
  msghdr answer{};
  answer.msg_iov = in;
  answer.msg_iovlen = 2;
  ssize_t n;
  do {
    n = recvmsg(fd_, &answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The request was already sent, so its answer may still arrive and must not be taken for the
      // next one's. A timed-out send does not count.
      ++late_;
      errno = ETIMEDOUT;
    }
    return false;
  }
  if (n < static_cast<ssize_t>(sizeof head)) {
    errno = n == 0 ? ECONNRESET : EPROTO;
    return false;
  }
  // n counts the bytes actually stored, so information never exceeds what output holds, even if
  // the header names more than room.
  const auto got = static_cast<std::uint32_t>(n - static_cast<ssize_t>(sizeof head));
  if (status) *status = static_cast<NTSTATUS>(head[0]);
  if (information) *information = std::min(head[1], got);
  // True means only that an answer arrived; the request itself may still have failed, which
  // *status tells.
  return true;
}

bool InterfaceClient::Control(std::uint32_t code, const void* input, std::size_t inputLength,
                              std::uint32_t outputLength, Answer* answer) {
  Answer a;
  // Only the buffer is capped; the request carries the full outputLength, so asking for 100000
  // bytes is left to the server to refuse.
  a.output.resize(std::min<std::uint32_t>(outputLength, kMaxOutputBytes));
  if (!Exchange(code, input, inputLength, outputLength, a.output.data(), static_cast<std::uint32_t>(a.output.size()),
                &a.status, &a.information)) {
    return false;
  }
  a.output.resize(a.information);
  if (answer) *answer = std::move(a);
  return true;
}

// A folder that cannot be opened gives an empty list, and an empty fragment matches every name.
// Entries are not checked to be sockets.
std::vector<std::string> FindInterfaces(const std::string& dir, const std::string& fragment) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != ".." && n.find(fragment) != std::string::npos) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qm::vmic::port
