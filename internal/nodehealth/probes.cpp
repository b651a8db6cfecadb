/*
 * Answers three questions for a health refresh: whose account Zevko belongs to, whether its
 * service is registered and running, and whether its program files are present. The rules sit in
 * functions that take their system calls as parameters, and thin wrappers supply the live ones, so
 * the rules can run on scripted answers. An error means that a question could not be answered, and
 * it is kept apart from real answers such as kUnbound and kAbsent.
 */
#include "nodehealth/probes.h"

#include "platform/knownfolders.h"
#include "windowsaccount/windowsaccount.h"

namespace nodehealth {

namespace {

constexpr std::uint32_t kServiceRunning = 4;

// An empty text is blank too, since the search finds no position in it either.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

// The service's configured account comes first; the retained one is read only when there is none,
// and with neither the answer is kUnbound. A failed read returns at once instead of falling
// through, so it cannot pass for kUnbound.
errors::Result<ZevkoAccountState> ProbeZevkoAccountWith(const WindowsAccountAPI& api, const context::Context& ctx) {
  // On Windows the thread is pinned here, as the effective token is the
  // thread's; Linux credentials are the same on every thread of the process.
  TRY(ctx.Err());
  std::string account;
  auto configured = api.service_account();
  if (!configured) return errors::Errorf("nodehealth: read Zevko service account: %w", configured.error());
  if (*configured) {
    account = **configured;
  } else {
    auto retained = api.retained_account();
    if (!retained) return errors::Errorf("nodehealth: read retained Zevko account: %w", retained.error());
    if (!*retained) return ZevkoAccountState::kUnbound;
    account = **retained;
  }
  if (blank(account)) return errors::New("nodehealth: Zevko account is empty");

  auto name = windowsaccount::LookupNameWithComputer(account, api.computer_name);
  if (!name) return errors::Errorf("nodehealth: prepare Zevko account lookup: %w", name.error());
  auto resolved = api.lookup_sid(*name);
  if (!resolved || resolved->sid.empty()) return errors::New("nodehealth: Zevko account could not be resolved");
  if (resolved->type != platform::AccountType::kUser) {
    return errors::Errorf("nodehealth: Zevko account resolved to a non-user identity (type %d)",
                          static_cast<int>(resolved->type));
  }
  auto current = api.current_sid();
  if (!current || current->empty()) return errors::New("nodehealth: signed-in account could not be resolved");
  // Compares SIDs rather than names, so two spellings of one account still match.
  return resolved->sid == *current ? ZevkoAccountState::kMatching : ZevkoAccountState::kDifferent;
}

errors::Result<LaunchdState> ProbeWindowsServiceWith(const WindowsServiceQuery& query, const context::Context& ctx) {
  TRY(ctx.Err());
  auto service = query(ctx);
  if (!service) return errors::Errorf("nodehealth: query Zevko Windows service: %w", service.error());
  if (!service->registered) return LaunchdState::kAbsent;
  // A registered service in any other state, a pending start included, counts as not running.
  return service->current_state == kServiceRunning ? LaunchdState::kLoadedRunning : LaunchdState::kLoadedNotRunning;
}

// An existing path wins even after a failed check: failure, then found gives kPresent. With
// nothing found, the first failure is returned, because kAbsent requires that every path could be
// checked.
errors::Result<SoftwareState> ProbeSoftwarePaths(const std::vector<std::filesystem::path>& paths,
                                                 const PathExists& exists) {
  std::optional<errors::Error> first_failure;
  for (const auto& path : paths) {
    auto found = exists(path);
    if (found && *found) return SoftwareState::kPresent;
    if (!found && !first_failure) {
      first_failure = errors::Errorf("inspect Zevko software %q: %w", path.string(), found.error());
    }
  }
  if (first_failure) return *first_failure;
  return SoftwareState::kAbsent;
}

errors::Result<ZevkoAccountState> ProbeZevkoAccount(const context::Context& ctx) {
  static const WindowsAccountAPI api = LiveWindowsAccountAPI();
  return ProbeZevkoAccountWith(api, ctx);
}

errors::Result<LaunchdState> ProbeLaunchd(const context::Context& ctx, const LaunchdExecFunc&) {
  // Built on the first call and reused by later ones; C++ initializes a local static once even
  // when first calls overlap.
  static const WindowsServiceQuery query = LiveWindowsServiceQuery();
  return ProbeWindowsServiceWith(query, ctx);
}

errors::Result<SoftwareState> ProbeInstalledSoftware() {
  auto program_files = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  if (!program_files) return errors::Errorf("nodehealth: resolve 64-bit Program Files: %w", program_files.error());
  if (program_files->empty()) return errors::New("nodehealth: 64-bit Program Files is unavailable");
  auto folder = *program_files / "Ostrevale" / "Zevko";
  static const PathExists exists = LivePathExists();
  // Either file is enough for kPresent.
  return ProbeSoftwarePaths({folder / "Zevko.exe", folder / "zevko-daemon.exe"}, exists);
}

}  // namespace nodehealth
