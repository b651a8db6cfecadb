// Writes example records of the services the page calls, in the exact JSON
// form the services send, into a folder the page's tests read:
//   quorvantide-page-fixtures <folder>
// The page's tests check that every key they read is present, so a key
// renamed on either side fails a test.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "appdescriptor/appdescriptor.h"
#include "appupdate/service.h"
#include "context/context.h"
#include "producthub/records.h"
#include "producthub/zevko_row.h"
#include "productcatalog/service.h"
#include "verbappservice/state.h"

namespace {

producthub::Snapshot hubSnapshot() {
  producthub::Snapshot s;
  s.Platform = std::string(producthub::kPlatformWindows);
  auto& z = s.Zevko;
  z.ProductID = "zevko";
  z.State = std::string(producthub::kStateUpdateAvailable);
  z.Truth = std::string(producthub::kTruthKnown);
  z.Installation = std::string(producthub::kInstallationInstalled);
  z.Update = std::string(producthub::kUpdateAvailable);
  z.Operation = std::string(producthub::kOperationIdle);
  z.InstalledVersion = "1.4.0";
  z.AvailableVersion = "1.5.0";
  z.Actions.Open = true;
  z.Actions.Update = true;
  z.Actions.Uninstall = true;
  z.Actions.Refresh = true;
  z.CheckedAt = "2026-03-01T10:00:00Z";

  // The app rows as the app providers project them.
  verbappservice::State saxel;
  saxel.truth = std::string(producthub::kTruthKnown);
  saxel.installation = std::string(producthub::kInstallationInstalled);
  saxel.statusRead = true;
  saxel.version = "2.1.0";
  // The same as the installed version, so this row has no newer version to offer, unlike Saxel in
  // appChangeSnapshot.
  saxel.available = "2.1.0";
  saxel.extras = {{"storage_location", "/home/user/Saxel backups"}};
  // Counted from the Unix epoch, 1772359200 seconds is 2026-03-01T10:00:00Z, the same moment as
  // Zevko's CheckedAt above. Change the two together.
  saxel.checkedAt = context::Time(std::chrono::seconds(1772359200));
  // The lookup's result is dereferenced at once, so the id must be one that appdescriptor knows.
  s.Apps["saxel"] = verbappservice::project(*appdescriptor::Lookup("saxel"), saxel);

  // Version, available and extras keep their defaults, since the app is not installed.
  verbappservice::State corvinel;
  corvinel.truth = std::string(producthub::kTruthKnown);
  corvinel.installation = std::string(producthub::kInstallationUninstalled);
  corvinel.checkedAt = saxel.checkedAt;
  s.Apps["corvinel"] = verbappservice::project(*appdescriptor::Lookup("corvinel"), corvinel);
  return s;
}

// App rows during a change: Saxel updating, Corvinel refused while Zevko is
// being changed, with no extras.
producthub::Snapshot appChangeSnapshot() {
  // Zevko's row and the platform are kept from hubSnapshot. Both app rows are replaced as a whole
  // by fresh states, so nothing such as Saxel's storage_location carries over.
  producthub::Snapshot s = hubSnapshot();
  verbappservice::State saxel;
  // Running goes with the operation set next: an update from 2.1.0 to 2.2.0 in progress, while the
  // latest version is still being checked.
  saxel.running = true;
  saxel.operation = std::string(producthub::kOperationUpdating);
  saxel.truth = std::string(producthub::kTruthKnown);
  saxel.installation = std::string(producthub::kInstallationInstalled);
  saxel.statusRead = true;
  saxel.version = "2.1.0";
  saxel.available = "2.2.0";
  saxel.checkingLatest = true;
  s.Apps["saxel"] = verbappservice::project(*appdescriptor::Lookup("saxel"), saxel);

  verbappservice::State corvinel;
  corvinel.truth = std::string(producthub::kTruthKnown);
  corvinel.installation = std::string(producthub::kInstallationUninstalled);
  // The failure says that another operation is in the way and busyHolder says whose it is, so the
  // two are set together.
  corvinel.failure = std::string(producthub::kFailureOperationBusy);
  corvinel.busyHolder = "zevko";
  s.Apps["corvinel"] = verbappservice::project(*appdescriptor::Lookup("corvinel"), corvinel);
  return s;
}

// The row the hub projects while Zevko's service runs as another account.
producthub::Snapshot accountFaultSnapshot() {
  producthub::Snapshot s;
  s.Platform = std::string(producthub::kPlatformWindows);
  producthub::HealthInput health{.State = "degraded", .Cause = "zevko-account-different",
                                 .Reason = "Zevko is managed by the Windows account that installed Zevko. Sign in "
                                           "with that account to manage it."};
  // Apart from the health input, the arguments are empty, zero or false, so what the row shows
  // comes from the account fault alone.
  s.Zevko = producthub::ProjectZevko(context::Time{}, health, {}, journey::Snapshot{}, false);
  return s;
}

// One product that uses five types of detail block and both managed and external actions, so that
// the page's tests meet the fields of each. The references inside it have to agree: the image
// block names an asset by digest, and the action block names an action by ID.
productcatalog::ServiceSnapshot catalogSnapshot() {
  using namespace seam::productcatalog;
  productcatalog::ServiceSnapshot s;
  s.State = std::string(productcatalog::StateReady);
  s.Catalog.CatalogVersion = "1.0";
  s.Catalog.Revision = 7;
  Product p;
  p.App = "saxel";
  p.Lifecycle = "available";
  p.Name = "Saxel";
  p.Summary = "Saxel keeps your sketches in order.";
  p.Platforms = {"windows", "darwin"};
  p.RequiredCapabilities = {"install", "launch", "update", "uninstall"};
  p.MinQuorvantideVersion = "0.1.0";
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits after the prefix. The asset and the
  // image block share this one string.
  const std::string digest = "sha256:" + std::string(64, 'a');
  p.Assets = std::vector<Asset>{{digest, "image/png", 100}};
  // Sets the type only. The lines below fill the fields that belong to each type, and the others
  // keep their defaults.
  auto block = [](std::string type) {
    DetailBlock b;
    b.Type = std::move(type);
    return b;
  };
  DetailBlock heading = block("heading"), items = block("list"), fact = block("fact"), image = block("image"),
              action = block("action");
  heading.Text = "Sketches";
  items.Items = {"Layers", "Export"};
  fact.Label = "Runs on";
  fact.Value = "Windows";
  image.Asset = digest;
  image.Alt = "The Saxel canvas";
  // Must match the ID of an action in p.Actions, here managed("open", "launch", "Open Saxel").
  action.ActionID = "open";
  p.Details = std::vector<DetailBlock>{heading, items, fact, image, action};
  // The ID and the capability are separate: the action "open" asks for the capability "launch".
  // The capabilities used here also stand in RequiredCapabilities.
  auto managed = [](std::string id, std::string capability, std::string label) {
    Action a;
    a.ID = std::move(id);
    a.Kind = "managed";
    a.Capability = std::move(capability);
    a.Label = std::move(label);
    return a;
  };
  // An external action has a purpose and a destination where a managed one has a capability.
  Action docs;
  docs.ID = "docs";
  docs.Kind = "external";
  docs.Purpose = "learn-more";
  docs.Destination = "https://example.com/saxel";
  docs.Label = "Read the guide";
  p.Actions = std::vector<Action>{managed("install", "install", "Install Saxel"),
                                  managed("open", "launch", "Open Saxel"), docs};
  s.Catalog.Products = std::vector<Product>{p};
  s.UpdateRequiredApps = std::vector<std::string>{};
  // Equal to Catalog.Revision, so the catalog shown is also the highest one accepted; keep the two
  // in step.
  s.HighestAccepted = 7;
  s.Preview = true;
  return s;
}

// Replaces a file left by an earlier run. Binary mode keeps the line ends the same on every
// platform, and ordered_json keeps the keys in the order they were added. A file that cannot be
// opened gives false.
bool write(const std::filesystem::path& path, const nlohmann::ordered_json& body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << body.dump(2) << '\n';
  return static_cast<bool>(out);
}

}  // namespace

// A download under way, as the self-update service reports it.
appupdate::Snapshot selfUpdateDownloading() {
  // 1048576 of 4194304 bytes is exactly a quarter, so progress worked out from this record is 25
  // percent.
  return appupdate::Snapshot{.State = "downloading",
                             .InstalledVersion = "1.4.0",
                             .AvailableVersion = "1.5.0",
                             .ReleaseNotesURL = "https://www.ostrevale.com/quorvantide/releases/1.5.0",
                             .Reason = "",
                             .Visible = true,
                             .CanRetry = false,
                             .DownloadedBytes = 1048576,
                             .TotalBytes = 4194304,
                             .CanCancel = true,
                             .FailureClass = "",
                             .CheckedAt = "2026-03-01T09:30:00Z"};
}

// Exits with 2 for a wrong call, 1 when a file cannot be written and 0 when all are.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvantide-page-fixtures <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  // An existing folder is no error. One that cannot be made shows up as the failure of the first
  // write below.
  std::filesystem::create_directories(folder, ec);
  // The && chain stops at the first failed write, leaving the earlier files in place. The empty
  // catalog is a default ServiceSnapshot, which shows the page's tests the form without any
  // product.
  const bool ok = write(folder / "hub-snapshot.json", producthub::ToJSON(hubSnapshot())) &&
                  write(folder / "hub-snapshot-apps-changing.json", producthub::ToJSON(appChangeSnapshot())) &&
                  write(folder / "hub-snapshot-account.json", producthub::ToJSON(accountFaultSnapshot())) &&
                  write(folder / "catalog-snapshot.json", productcatalog::ToJSON(catalogSnapshot())) &&
                  write(folder / "catalog-snapshot-empty.json", productcatalog::ToJSON(productcatalog::ServiceSnapshot{})) &&
                  write(folder / "self-update-downloading.json", appupdate::ToJSON(selfUpdateDownloading()));
  if (!ok) {
    std::fprintf(stderr, "quorvantide-page-fixtures: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
