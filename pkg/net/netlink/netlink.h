// The routing-socket operations the guest network needs, over libnl-route-3: links, addresses,
// default routes and a subscription to link updates. Every call works in the calling thread's
// network namespace. A request the kernel refuses fails with the kernel's own error code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/net/ipaddr/ipaddr.h"
#include "pkg/strfmt/strfmt.h"

namespace netlink {

// Text "Link not found".
extern const errors::Error ErrLinkNotFound;

struct Link {
  int Index = 0;
  std::string Name;
  std::uint32_t Flags = 0;  // IFF_* word as the kernel reports it
  std::vector<std::uint8_t> HardwareAddr;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Link& l);
// "0a:1b:2c:3d:4e:5f".
std::string HardwareAddrString(const std::vector<std::uint8_t>& hw);

errors::Result<std::vector<Link>> LinkList();
errors::Result<Link> LinkByName(const std::string& name);
errors::Result<Link> LinkByIndex(int index);
errors::Error LinkSetUp(const Link& link);
errors::Error LinkSetDown(const Link& link);

// Adds the address as a new one (fails with EEXIST when the interface holds it already).
// `broadcast` may be empty.
errors::Error AddrAdd(const Link& link, const ipaddr::Prefix& addr, const ipaddr::Addr& broadcast);

// Deletes the link's default route of the main table for the family of `family`.
errors::Error RouteDelDefault(const Link& link, const ipaddr::Addr& family);
// Adds a new default route through `gateway` with preferred source `src`.
errors::Error RouteAddDefault(const Link& link, const ipaddr::Addr& gateway, const ipaddr::Addr& src);

// Link updates delivered by a task of its own until Stop (or destruction). An update whose link
// record cannot be read arrives as nullopt; receive errors go to `onError`.
class LinkSubscription {
 public:
  using Update = std::function<void(std::optional<Link>)>;
  using OnError = std::function<void(const errors::Error&)>;
  static errors::Result<std::unique_ptr<LinkSubscription>> Start(Update update, OnError onError);
  virtual ~LinkSubscription() = default;
  virtual void Stop() = 0;
};

// The system error code behind a libnl error number (for failures libnl finds itself), as an
// error value.
errors::Error FromNl(int nlerr);

}  // namespace netlink
