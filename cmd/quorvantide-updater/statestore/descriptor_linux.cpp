/*
 * Turns the security descriptor texts of the store into a Linux mode and a list of reader uids.
 * The text is consumed from the front: the owner, then the mark of a protected list, then one
 * entry after another, each adding mode bits or a reader. A form not known here refuses the whole
 * text, so a caller never gets a partly converted descriptor.
 */
#include <string>

#include "platform/identity.h"
#include "statestore/elevated_state_store.h"

namespace appupdate {

namespace {

struct entry {
  std::string_view flags;
  std::string_view rights;
  std::string_view sid;
};

// One "(A;flags;rights;;;sid)" at the front of rest; consumed on success.
bool nextEntry(std::string_view& rest, entry& out) {
  if (!rest.starts_with("(A;")) return false;
  std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return false;
  // "(A;OICI;FA;;;SY)" gives the body "OICI;FA;;;SY", cut at its first four semicolons; the views
  // put in out point into the caller's text.
  std::string_view body = rest.substr(3, close - 3);
  std::string_view fields[5];
  for (int i = 0; i < 4; ++i) {
    std::size_t semi = body.find(';');
    if (semi == std::string_view::npos) return false;
    fields[i] = body.substr(0, semi);
    body.remove_prefix(semi + 1);
  }
  fields[4] = body;
  if (!fields[2].empty() || !fields[3].empty()) return false;
  out = {fields[0], fields[1], fields[4]};
  rest.remove_prefix(close + 1);
  return true;
}

}  // namespace

errors::Result<linuxDescriptor> convertDescriptor(std::string_view sddl, bool folder) {
  auto unsupported = [&] { return errors::Errorf("appupdate: unsupported security descriptor %q", std::string(sddl)); };
  std::string_view rest = sddl;
  if (!rest.starts_with("O:BA")) return unsupported();
  rest.remove_prefix(4);
  linuxDescriptor out;
  if (rest.empty()) {
    // No access list: what the folder's parent would pass on.
    if (!folder) return unsupported();
    out.mode = 0755;
    return out;
  }
  if (!rest.starts_with("D:P")) return unsupported();
  rest.remove_prefix(3);
  while (!rest.empty()) {
    entry e;
    if (!nextEntry(rest, e)) return unsupported();
    if (!e.flags.empty() && !(folder && e.flags == "OICI")) return unsupported();
    if (e.rights == "FA" && (e.sid == "SY" || e.sid == "BA")) {
      // SY and BA set the same owner bits, so the leaf's list adds up as 0700, 0700 again and
      // 0055, together 0755.
      out.mode |= folder ? 0700 : 0600;
    } else if (e.rights == "FRFX" && e.sid == "BU" && folder) {
      out.mode |= 0055;
    } else if (e.rights == "FR" && !folder) {
      auto uid = platform::UIDOfSID(e.sid);
      if (!uid) return unsupported();
      // Root already owns the file, so it gets no named entry.
      if (*uid != 0) out.readers.push_back(*uid);
    } else {
      return unsupported();
    }
  }
  return out;
}

}  // namespace appupdate
