/*
 * Reads and changes links, addresses and default routes over libnl routing sockets, and watches
 * for link changes. Each single operation opens a Conn of its own and passes the outcome of its
 * request through Conn::Result, which prefers the kernel's error code to libnl's; failures that
 * arise before the request go through FromNl. A subscription instead keeps one non-blocking socket
 * and a task that polls it together with an eventfd. Link messages reach the Update callback,
 * receive errors the OnError callback, and a write to the eventfd ends the task.
 */
#include "pkg/net/netlink/netlink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/fd/fd.h"
#include "pkg/task/task.h"

namespace netlink {

const errors::Error ErrLinkNotFound = errors::New("Link not found");

namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
// The function is part of the type, so the pointer carries no extra state. The _put functions drop
// one reference and free the object with the last.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using LinkPtr = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using AddrPtr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using NlAddrPtr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using CachePtr = std::unique_ptr<nl_cache, Deleter<nl_cache, nl_cache_free>>;

// A routing socket for one operation. libnl reduces the kernel's error codes to its own
// smaller set (ENETUNREACH becomes "Unspecific failure", ENOENT reads as ESRCH), so the error
// callback keeps the code of the kernel's last error message.
struct Conn {
  Sock sock;
  // Positive errno of the last error message, 0 when there was none.
  int kernelErr = 0;

  // The error of a libnl call that returned `rc`: the kernel's own code when it answered with one.
  errors::Error Result(int rc) {
    if (rc >= 0) return {};
    // Cleared on reading, so that a later failure on this socket cannot report an old code.
    int code = std::exchange(kernelErr, 0);
    return code ? errors::Errno(code) : FromNl(rc);
  }
};

int KeepKernelError(sockaddr_nl*, nlmsgerr* e, void* arg) {
  // The kernel sends the code negated: -17 is kept as 17, EEXIST.
  static_cast<Conn*>(arg)->kernelErr = e->error < 0 ? -e->error : e->error;
  return NL_STOP;  // libnl then fails the call with its own code, which Result replaces
}

errors::Result<std::unique_ptr<Conn>> Connect() {
  // On the heap because the error callback registered below keeps this address, which must not
  // change when the result is moved to the caller.
  auto c = std::make_unique<Conn>();
  c->sock.reset(nl_socket_alloc());
  if (!c->sock) return {nullptr, errors::Errno(ENOMEM)};
  if (int rc = nl_socket_modify_err_cb(c->sock.get(), NL_CB_CUSTOM, KeepKernelError, c.get()); rc < 0)
    return {nullptr, FromNl(rc)};
  if (int rc = nl_connect(c->sock.get(), NETLINK_ROUTE); rc < 0) return {nullptr, FromNl(rc)};
  return {std::move(c), errors::Error()};
}

// Copies everything out, so the result stays valid after the libnl object is freed. A missing name
// or hardware address is left empty.
Link ToLink(rtnl_link* l) {
  Link out;
  out.Index = rtnl_link_get_ifindex(l);
  if (const char* n = rtnl_link_get_name(l)) out.Name = n;
  out.Flags = rtnl_link_get_flags(l);
  if (nl_addr* a = rtnl_link_get_addr(l)) {
    auto* p = static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(a));
    out.HardwareAddr.assign(p, p + nl_addr_get_len(a));
  }
  return out;
}

// With prefix -1 the address keeps the full length libnl gives it, as a gateway or broadcast
// address needs. Null when it cannot be built.
NlAddrPtr ToNl(const ipaddr::Addr& a, int prefix = -1) {
  NlAddrPtr n(nl_addr_build(a.Is4() ? AF_INET : AF_INET6, a.data(), a.size()));
  if (n && prefix >= 0) nl_addr_set_prefixlen(n.get(), prefix);
  return n;
}

// Looks the link up by index, or by name when the index is 0.
errors::Result<Link> GetLink(int index, const char* name) {
  auto [conn, err] = Connect();
  if (err) return {{}, err};
  rtnl_link* raw = nullptr;
  int rc = rtnl_link_get_kernel(conn->sock.get(), index, name, &raw);
  LinkPtr link(raw);
  // Tested before Result, which would otherwise return a plain errno that callers could not match
  // with ErrLinkNotFound.
  if (rc == -NLE_NODEV || rc == -NLE_OBJ_NOTFOUND) return {{}, ErrLinkNotFound};
  if (rc < 0) return {{}, conn->Result(rc)};
  return {ToLink(link.get()), errors::Error()};
}

// `orig` only says which link is meant, and `change` carries IFF_UP alone, so the link's other
// flags keep their state.
errors::Error ChangeFlags(const Link& link, bool up) {
  auto [conn, err] = Connect();
  if (err) return err;
  LinkPtr orig(rtnl_link_alloc()), change(rtnl_link_alloc());
  rtnl_link_set_ifindex(orig.get(), link.Index);
  if (up) rtnl_link_set_flags(change.get(), IFF_UP);
  else rtnl_link_unset_flags(change.get(), IFF_UP);
  return conn->Result(rtnl_link_change(conn->sock.get(), orig.get(), change.get(), 0));
}

RoutePtr DefaultRoute(const ipaddr::Addr& family) {
  RoutePtr r(rtnl_route_alloc());
  // A missing address counts as IPv4.
  int af = family.Is4() || !family.Valid() ? AF_INET : AF_INET6;
  rtnl_route_set_family(r.get(), static_cast<std::uint8_t>(af));
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  std::uint8_t zero[16] = {};
  NlAddrPtr dst(nl_addr_build(af, zero, af == AF_INET ? 4 : 16));
  nl_addr_set_prefixlen(dst.get(), 0);
  rtnl_route_set_dst(r.get(), dst.get());
  return r;
}

}  // namespace

// Translates to errno values, so callers can compare these errors in the same way as those the
// kernel reports. Codes without a counterpart here keep libnl's text.
errors::Error FromNl(int nlerr) {
  if (nlerr >= 0) return {};
  switch (-nlerr) {
    case NLE_EXIST: return errors::Errno(EEXIST);
    case NLE_OBJ_NOTFOUND: return errors::Errno(ESRCH);
    case NLE_NODEV: return errors::Errno(ENODEV);
    case NLE_PERM: return errors::Errno(EPERM);
    case NLE_NOACCESS: return errors::Errno(EACCES);
    case NLE_INVAL: return errors::Errno(EINVAL);
    case NLE_BUSY: return errors::Errno(EBUSY);
    case NLE_AGAIN: return errors::Errno(EAGAIN);
    case NLE_NOMEM: return errors::Errno(ENOMEM);
    case NLE_RANGE: return errors::Errno(ERANGE);
    case NLE_OPNOTSUPP: return errors::Errno(EOPNOTSUPP);
    case NLE_NOADDR: return errors::Errno(EADDRNOTAVAIL);
    case NLE_AF_NOSUPPORT: return errors::Errno(EAFNOSUPPORT);
    default: return errors::New(nl_geterror(nlerr));
  }
}

std::string HardwareAddrString(const std::vector<std::uint8_t>& hw) {
  std::string s;
  // The bytes 0x0A, 0x1B give "0a:1b"; an empty address gives an empty string.
  for (std::size_t i = 0; i < hw.size(); i++) s += strfmt::Format(i ? ":%02x" : "%02x", hw[i]);
  return s;
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Link& l) {
  strfmt::PrintFields(out, s,
                      {{"Index", l.Index}, {"Name", l.Name}, {"Flags", l.Flags},
                       {"HardwareAddr", HardwareAddrString(l.HardwareAddr)}});
}

errors::Result<std::vector<Link>> LinkList() {
  auto [conn, err] = Connect();
  if (err) return {{}, err};
  nl_cache* raw = nullptr;
  if (int rc = rtnl_link_alloc_cache(conn->sock.get(), AF_UNSPEC, &raw); rc < 0) return {{}, conn->Result(rc)};
  CachePtr cache(raw);
  std::vector<Link> out;
  // The objects belong to the cache, so they are copied before it is freed.
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o))
    out.push_back(ToLink(reinterpret_cast<rtnl_link*>(o)));
  return {out, errors::Error()};
}

errors::Result<Link> LinkByName(const std::string& name) { return GetLink(0, name.c_str()); }
errors::Result<Link> LinkByIndex(int index) {
  // Index 0 would make GetLink search by name, and there is none here.
  if (index <= 0) return {{}, ErrLinkNotFound};
  return GetLink(index, nullptr);
}
errors::Error LinkSetUp(const Link& link) { return ChangeFlags(link, true); }
errors::Error LinkSetDown(const Link& link) { return ChangeFlags(link, false); }

errors::Error AddrAdd(const Link& link, const ipaddr::Prefix& addr, const ipaddr::Addr& broadcast) {
  auto [conn, err] = Connect();
  if (err) return err;
  AddrPtr a(rtnl_addr_alloc());
  rtnl_addr_set_ifindex(a.get(), link.Index);
  // The prefix length travels with the local address and becomes that of the new entry.
  NlAddrPtr local = ToNl(addr.IP, addr.Bits);
  if (!local) return errors::Errno(EINVAL);
  if (int rc = rtnl_addr_set_local(a.get(), local.get()); rc < 0) return FromNl(rc);
  if (broadcast.Valid()) {
    NlAddrPtr b = ToNl(broadcast);
    if (int rc = rtnl_addr_set_broadcast(a.get(), b.get()); rc < 0) return FromNl(rc);
  }
  // With NLM_F_EXCL an address that is already there fails with EEXIST and is left as it is.
  return conn->Result(rtnl_addr_add(conn->sock.get(), a.get(), NLM_F_EXCL));
}

errors::Error RouteDelDefault(const Link& link, const ipaddr::Addr& family) {
  auto [conn, err] = Connect();
  if (err) return err;
  RoutePtr r = DefaultRoute(family);
  // Match the link's default route whoever added it: any scope, any protocol (left unset,
  // libnl would send a guessed link scope and its own static protocol, which the kernel
  // compares).
  rtnl_route_set_scope(r.get(), RT_SCOPE_NOWHERE);
  rtnl_route_set_protocol(r.get(), RTPROT_UNSPEC);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  // Limits the deletion to this link, so default routes through other links stay.
  rtnl_route_nh_set_ifindex(nh, link.Index);
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns it now
  return conn->Result(rtnl_route_delete(conn->sock.get(), r.get(), 0));
}

errors::Error RouteAddDefault(const Link& link, const ipaddr::Addr& gateway, const ipaddr::Addr& src) {
  auto [conn, err] = Connect();
  if (err) return err;
  RoutePtr r = DefaultRoute(gateway);
  // Optional: the source address preferred for traffic that takes this route.
  if (src.Valid()) {
    NlAddrPtr s = ToNl(src);
    if (int rc = rtnl_route_set_pref_src(r.get(), s.get()); rc < 0) return FromNl(rc);
  }
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, link.Index);
  NlAddrPtr gw = ToNl(gateway);
  rtnl_route_nh_set_gateway(nh, gw.get());
  rtnl_route_add_nexthop(r.get(), nh);
  // NLM_F_EXCL refuses to replace an equal route, so a caller that wants a new one deletes the old
  // one first.
  return conn->Result(rtnl_route_add(conn->sock.get(), r.get(), NLM_F_EXCL));
}

namespace {

class Subscription final : public LinkSubscription {
 public:
  Subscription(Sock sock, fd::Fd wake, Update update, OnError onError)
      : sock_(std::move(sock)), wake_(std::move(wake)), update_(std::move(update)), onError_(std::move(onError)) {
    // libnl keeps `this`, so the object must not move; Start holds it through a unique_ptr.
    nl_socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_CUSTOM, &Subscription::OnMessage, this);
  }
  // Separate from the constructor so that a failed start can be returned. The task is then not
  // joinable, and the destructor has nothing to join.
  errors::Error StartTask() {
    auto [t, err] = task::Start([this] { Run(); });
    if (err) return err;
    task_ = std::move(t);
    return {};
  }
  ~Subscription() override { Stop(); }
  // Wakes the poll in Run and waits for the task, so no callback runs after it returns. It must
  // not be called from a callback, since those run on the task and it would join itself.
  void Stop() override {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (task_.joinable()) task_.join();
  }

 private:
  static int OnMessage(nl_msg* msg, void* arg) {
    auto* self = static_cast<Subscription*>(arg);
    if (nlmsg_hdr(msg)->nlmsg_type != RTM_NEWLINK) return NL_OK;
    struct Parsed {
      std::optional<Link> link;
    } parsed;
    // The parsed object is only lent to the inner callback, which therefore copies it. If no link
    // comes out, `update_` receives nullopt.
    nl_msg_parse(
        msg,
        [](nl_object* o, void* a) {
          if (std::string_view(nl_object_get_type(o)) == "route/link")
            static_cast<Parsed*>(a)->link = ToLink(reinterpret_cast<rtnl_link*>(o));
        },
        &parsed);
    self->update_(std::move(parsed.link));
    return NL_OK;
  }

  void Run() {
    pollfd fds[2] = {{nl_socket_get_fd(sock_.get()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        onError_(errors::Errno(errno));
        return;
      }
      // Looked at before the socket, so a stop takes effect even while messages keep coming. The
      // eventfd is never read and stays signalled.
      if (fds[1].revents) return;
      // NLE_AGAIN only means that nothing is left to read. Other errors are reported and the loop
      // goes on.
      if (int rc = nl_recvmsgs_default(sock_.get()); rc < 0 && rc != -NLE_AGAIN) onError_(FromNl(rc));
    }
  }

  Sock sock_;
  fd::Fd wake_;
  Update update_;
  OnError onError_;
  std::thread task_;
};

}  // namespace

errors::Result<std::unique_ptr<LinkSubscription>> LinkSubscription::Start(Update update, OnError onError) {
  Sock sock(nl_socket_alloc());
  if (!sock) return {nullptr, errors::Errno(ENOMEM)};
  // Notifications answer no request, so their sequence numbers would fail libnl's check.
  nl_socket_disable_seq_check(sock.get());
  if (int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) return {nullptr, FromNl(rc)};
  if (int rc = nl_socket_add_membership(sock.get(), RTNLGRP_LINK); rc < 0) return {nullptr, FromNl(rc)};
  // A blocking read could hold the task where a write to the eventfd does not wake it.
  if (int rc = nl_socket_set_nonblocking(sock.get()); rc < 0) return {nullptr, FromNl(rc)};
  fd::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.ok()) return {nullptr, errors::Errno(errno)};
  auto sub = std::make_unique<Subscription>(std::move(sock), std::move(wake), std::move(update), std::move(onError));
  if (auto err = sub->StartTask()) return {nullptr, err};
  return {std::move(sub), errors::Error()};
}

}  // namespace netlink
