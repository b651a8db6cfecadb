// The Windows remover over a facade in memory: which products it removes,
// what msiexec's and the helper's exit codes mean, and what the
// verification still finds. Install folders are real folders.
#include <gtest/gtest.h>

#include "appuninstall/removal.h"
#include "appuninstall/testing/fakeproducts.h"
#include "escalate/escalate.h"
#include "platform/testing/tempdir.h"

namespace appuninstall {
namespace {

namespace fs = std::filesystem;

// The id must be one that Lookup knows, as the result is dereferenced unchecked.
appdescriptor::Descriptor CompiledForRemover(std::string_view id) { return *appdescriptor::Lookup(id); }

// Carries the code as a typed ExitError, which is where exitCode finds it; the text alone would
// give -1.
errors::Error Exit(int code) {
  return errors::Typed(zevkoinstall::ExitError{code}, "exit status " + std::to_string(code));
}

// Holds the state that the remover's hooks read and write: tests set folder_, products_ and
// helperResult_, call Make(), then inspect the recorded calls and elevated_.
class Remover : public ::testing::Test {
 protected:
  // The folder is made on disk because a removal with products also checks the install folder
  // itself, not just its text.
  void SetUp() override {
    folder_ = (dir_ / "pf/Ostrevale/Saxel").string();
    fs::create_directories(folder_);
    products_ = std::make_shared<testing::FakeProducts>();
  }

  // A product that matches in every field. It takes folder_ as it is now, so a test that moves the
  // folder must do so before calling this.
  WindowsProduct Saxel(std::string code = "{11111111-2222-3333-4444-555555555555}") const {
    return WindowsProduct{.ProductCode = std::move(code),
                          .Name = "Saxel",
                          .Manufacturer = "Ostrevale",
                          .InstallLocation = folder_,
                          .MachineWide = true};
  }

  // Products is copied here, so a test that replaces products_ needs a new remover. The hooks
  // capture the fixture and read folder_ and helperResult_ when they are called.
  WindowsRemover Make() {
    return WindowsRemover{
        .Products = products_,
        .Elevate = [this](const context::Context&, const std::vector<std::string>& args) -> errors::Result<void> {
          // Recorded before the result is chosen, so a failing helper leaves its arguments behind
          // too.
          elevated_.push_back(args);
          if (helperResult_) return *helperResult_;
          return errors::Ok();
        },
        .EntryPoint = [this](const appdescriptor::Descriptor&) -> errors::Result<fs::path> {
          return fs::path(folder_) / "saxel.exe";
        },
        .PurgePaths = [this](const appdescriptor::Descriptor& desc) -> errors::Result<std::vector<std::string>> {
          // Only "saxel" has a data folder; for another app the empty list sends a purge down the
          // path without the helper.
          if (desc.AppID != "saxel") return std::vector<std::string>{};
          return std::vector<std::string>{(dir_ / "pd/Ostrevale/Saxel").string()};
        },
        .Exists = {},
    };
  }

  platform::testing::TempDir dir_;
  std::string folder_;
  std::shared_ptr<testing::FakeProducts> products_;
  // One entry per call of Elevate, so an empty list proves that no elevation was asked for.
  std::vector<std::vector<std::string>> elevated_;
  // Empty means that the helper succeeds; otherwise Elevate returns this error.
  std::optional<errors::Error> helperResult_;
  context::Context ctx_ = context::Context::Background();
};

// Fixes the whole sequence: the busy and product queries come first, the msiexec path is looked up
// once, and only then does each product get its own run. The second code, with lower-case letters,
// is accepted as well.
TEST_F(Remover, RemovesEachOfTheAppsProductsWithMsiexec) {
  products_->products = {Saxel("{11111111-2222-3333-4444-555555555555}"),
                         Saxel("{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}")};
  auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(products_->calls(),
            (std::vector<std::string>{
                "busy",
                "related {C15B8E3F-7A29-4E61-9D04-5F3B6A8C2E17}",
                "msiexec path",
                "run /sys32/msiexec.exe /x {11111111-2222-3333-4444-555555555555} /norestart REBOOT=ReallySuppress",
                "run /sys32/msiexec.exe /x {aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee} /norestart REBOOT=ReallySuppress",
            }));
  EXPECT_TRUE(elevated_.empty());
}

// The fixture starts without products. The missing "msiexec path" call shows that the empty list
// returns before the lookup.
TEST_F(Remover, NoProductRunsNoMsiexec) {
  auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(products_->calls(), (std::vector<std::string>{"busy", "related {C15B8E3F-7A29-4E61-9D04-5F3B6A8C2E17}"}));
}

// Each row changes one thing in a product that otherwise matches, so a false result can be traced
// to that one field. Trailing separators are the only difference in the location that is forgiven.
TEST_F(Remover, ProductsOfTheAppOnlyMatch) {
  struct Case {
    const char* name;
    std::function<void(WindowsProduct&)> change;
    bool matches;
  };
  // The NUL row gives its length explicitly, since a std::string built from the bare literal would
  // stop at the NUL and append nothing, leaving a location that matches.
  const Case cases[] = {
      {"as installed", [](WindowsProduct&) {}, true},
      {"lower-case product code", [](WindowsProduct& p) { p.ProductCode = "{abcdef12-2222-3333-4444-555555555555}"; },
       true},
      {"trailing separator", [this](WindowsProduct& p) { p.InstallLocation = folder_ + "/"; }, true},
      {"trailing separators", [this](WindowsProduct& p) { p.InstallLocation = folder_ + "///"; }, true},
      {"name in another case", [](WindowsProduct& p) { p.Name = "saxel"; }, false},
      {"another manufacturer", [](WindowsProduct& p) { p.Manufacturer = "Ostrevale Ltd"; }, false},
      {"manufacturer in another case", [](WindowsProduct& p) { p.Manufacturer = "ostrevale"; }, false},
      {"per user", [](WindowsProduct& p) { p.MachineWide = false; }, false},
      {"no braces", [](WindowsProduct& p) { p.ProductCode = "11111111-2222-3333-4444-555555555555"; }, false},
      {"short code", [](WindowsProduct& p) { p.ProductCode = "{1111111-2222-3333-4444-555555555555}"; }, false},
      {"no location", [](WindowsProduct& p) { p.InstallLocation = ""; }, false},
      {"folder in another case", [this](WindowsProduct& p) { p.InstallLocation = (dir_ / "pf/Ostrevale/saxel").string(); },
       false},
      {"longer folder name", [](WindowsProduct& p) { p.InstallLocation = p.InstallLocation + "X"; }, false},
      {"short name", [this](WindowsProduct& p) { p.InstallLocation = (dir_ / "pf/OSTREV~1/Saxel").string(); }, false},
      {"space at the end", [this](WindowsProduct& p) { p.InstallLocation = folder_ + " "; }, false},
      {"space at the start", [this](WindowsProduct& p) { p.InstallLocation = " " + folder_; }, false},
      {"dot dot", [this](WindowsProduct& p) { p.InstallLocation = folder_ + "/../Saxel"; }, false},
      {"dot", [this](WindowsProduct& p) { p.InstallLocation = (dir_ / "pf/Ostrevale/./Saxel").string(); }, false},
      {"doubled separator", [this](WindowsProduct& p) { p.InstallLocation = (dir_ / "pf/Ostrevale").string() + "//Saxel"; },
       false},
      {"relative", [](WindowsProduct& p) { p.InstallLocation = "pf/Ostrevale/Saxel"; }, false},
      {"NUL", [this](WindowsProduct& p) { p.InstallLocation = folder_ + std::string("\0", 1); }, false},
      {"the parent", [this](WindowsProduct& p) { p.InstallLocation = (dir_ / "pf/Ostrevale").string(); }, false},
  };
  auto saxel = CompiledForRemover("saxel");
  for (const auto& c : cases) {
    // A fresh product for each row, so that no change carries over to the next.
    auto product = Saxel();
    c.change(product);
    EXPECT_EQ(windowsProductMatches(saxel, product, folder_), c.matches) << c.name;
  }
}

// The foreign product differs only in code and name. It comes second, after one that matches, so a
// remover that ran msiexec while still matching would be caught here.
TEST_F(Remover, OneForeignProductStopsTheWholeRemoval) {
  auto foreign = Saxel("{99999999-2222-3333-4444-555555555555}");
  foreign.Name = "Saxel Tools";
  products_->products = {Saxel(), foreign};
  // Both routes are tried: without purge msiexec would run here, with purge the helper would. The
  // match comes before that choice and stops both.
  for (bool purge : {false, true}) {
    Request request{.Purge = purge, .Protected = purge ? std::vector<std::string>{"/srv/b"} : std::vector<std::string>{}};
    auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), request, {"saxel"});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(),
              "appuninstall: package removal failed: a product with the Saxel upgrade code is not the Saxel product");
    EXPECT_TRUE(errors::Is(removed.error(), ErrRemoveFailed));
  }
  // The fake keeps its calls across both rounds, so this covers the two removals together.
  for (const auto& call : products_->calls()) EXPECT_FALSE(call.starts_with("run ")) << call;
  EXPECT_TRUE(elevated_.empty());
  EXPECT_EQ(products_->products.size(), 2u);
}

// Three rounds: the installer is busy, then the busy query fails, then the product query fails.
// The first two share a message, so they cannot be told apart by it; the third shows the query's
// own text.
TEST_F(Remover, ABusyOrUnreadableInstallerChangesNothing) {
  products_->products = {Saxel()};
  for (int i = 0; i < 3; ++i) {
    // True in the first round only. In the second, busyError takes over, and the third clears it
    // so that the product query is reached.
    products_->busy = i == 0;
    if (i == 1) products_->busyError = errors::New("mutex: access denied");
    if (i == 2) {
      products_->busyError.reset();
      products_->relatedError = errors::New("enum: 1610");
    }
    // Asks for a purge, so the empty elevated_ below also shows that the helper is not started
    // after a failed query.
    auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {.Purge = true, .Protected = {"/srv/b"}}, {"saxel"});
    ASSERT_FALSE(removed) << i;
    EXPECT_TRUE(errors::Is(removed.error(), ErrRemoveFailed)) << i;
    EXPECT_EQ(removed.error().Message(), i < 2 ? "appuninstall: package removal failed: Windows Installer is busy or "
                                                 "unavailable"
                                               : "appuninstall: package removal failed: enum: 1610");
  }
  for (const auto& call : products_->calls()) EXPECT_FALSE(call.starts_with("run ")) << call;
  EXPECT_TRUE(elevated_.empty());
}

// The product's location and the install folder are the same text, so the match succeeds. Only the
// check of the folder on disk can refuse, because its last segment is a link to "elsewhere/Saxel".
TEST_F(Remover, AnInstallFolderReachedThroughALinkIsRefusedBeforeAnyChange) {
  auto real = dir_ / "elsewhere/Saxel";
  fs::create_directories(real);
  fs::create_directories(dir_ / "linked/Ostrevale");
  fs::create_symlink(real, dir_ / "linked/Ostrevale/Saxel");
  // Set before Saxel() is called, so that the product and EntryPoint both name the linked folder.
  folder_ = (dir_ / "linked/Ostrevale/Saxel").string();
  products_->products = {Saxel()};
  auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_FALSE(removed);
  // Both sentinels are found because the folder's error is wrapped next to ErrRemoveFailed, not
  // merely printed into its text.
  EXPECT_TRUE(errors::Is(removed.error(), ErrRemoveFailed));
  EXPECT_TRUE(errors::Is(removed.error(), ErrUnsafePath)) << removed.error().Message();
  for (const auto& call : products_->calls()) EXPECT_FALSE(call.starts_with("run ")) << call;
}

// The first product always succeeds and the second exits with the row's code. 3010, a restart
// pending, counts as success; 1602 and 1223 mean canceled; the rest are failures that name the
// code.
TEST_F(Remover, MsiexecExitCodes) {
  struct Case {
    int code;
    std::string message;  // empty: success
    bool canceled;
  };
  const Case cases[] = {
      {0, "", false},
      {3010, "", false},
      {1602, "appuninstall: administrator authorization was canceled", true},
      {1223, "appuninstall: administrator authorization was canceled", true},
      {1603, "appuninstall: package removal failed: msiexec /x exited 1603", false},
      {1618, "appuninstall: package removal failed: msiexec /x exited 1618", false},
  };
  for (const auto& c : cases) {
    // A new fake per row, as the last one has already lost products and holds an exit code.
    products_ = std::make_shared<testing::FakeProducts>();
    products_->products = {Saxel("{11111111-2222-3333-4444-555555555555}"),
                           Saxel("{22222222-2222-3333-4444-555555555555}")};
    products_->exitCodes["{22222222-2222-3333-4444-555555555555}"] = c.code;
    auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
    // The first product stays removed whatever became of the second.
    ASSERT_EQ(products_->products.size(), c.message.empty() ? 0u : 1u) << c.code;
    // With a failing code the one product left must be the second, which shows that the removal
    // went in list order.
    if (!c.message.empty()) {
      EXPECT_EQ(products_->products[0].ProductCode, "{22222222-2222-3333-4444-555555555555}");
    }
    if (c.message.empty()) {
      EXPECT_TRUE(removed) << c.code << ": " << removed.error().Message();
      continue;
    }
    ASSERT_FALSE(removed) << c.code;
    EXPECT_EQ(removed.error().Message(), c.message) << c.code;
    // Equality, not errors::Is: a cancellation is returned as ErrCanceled itself, and the next
    // line checks that it is not also a failed removal.
    EXPECT_EQ(removed.error() == ErrCanceled, c.canceled) << c.code;
    EXPECT_EQ(errors::Is(removed.error(), ErrRemoveFailed), !c.canceled) << c.code;
  }
}

// A start failure has no exit code, so the message ends in -1 and the text "exec: no such file"
// does not appear in it.
TEST_F(Remover, MsiexecThatCannotStartOrBeFound) {
  products_->products = {Saxel()};
  products_->startFailures.emplace(Saxel().ProductCode, errors::New("exec: no such file"));
  auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "appuninstall: package removal failed: msiexec /x exited -1");

  // The product is still there after the failed run. The lookup now fails before any run, so the
  // start failure set above no longer plays a part and this error's text is shown.
  products_->msiexecError = errors::New("system folder unreadable");
  removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "appuninstall: package removal failed: system folder unreadable");
  EXPECT_TRUE(errors::Is(removed.error(), ErrRemoveFailed));
}

// The exit code is the helper's, so it is read differently from msiexec's: 1602 is a plain failure
// here, while 1223 still means canceled. An error without a code, as when PowerShell is missing,
// becomes -1.
TEST_F(Remover, APurgeWithDataFoldersRunsTheHelperAndReadsItsExitCode) {
  struct Case {
    const char* name;
    std::optional<errors::Error> result;
    std::string message;  // empty: success
    const errors::Error* sentinel;
    bool itself;
  };
  // The last field tells whether the error must be the sentinel itself or only wrap it. Just the
  // declined prompt returns its sentinel bare; the others add the app or the code.
  const Case cases[] = {
      {"success", std::nullopt, "", nullptr, false},
      {"purge refused", Exit(91), "escalate: purge refused: a data folder overlaps a protected location: Saxel",
       &ErrPurgeProtected, false},
      {"prompt declined", Exit(1223), "appuninstall: administrator authorization was canceled", &ErrCanceled, true},
      {"failed", Exit(1), "appuninstall: package removal failed: the elevated helper exited 1", &ErrRemoveFailed,
       false},
      {"other code", Exit(1602), "appuninstall: package removal failed: the elevated helper exited 1602",
       &ErrRemoveFailed, false},
      {"never started", errors::New("powershell: not found"),
       "appuninstall: package removal failed: the elevated helper exited -1", &ErrRemoveFailed, false},
  };
  for (const auto& c : cases) {
    products_ = std::make_shared<testing::FakeProducts>();
    products_->products = {Saxel()};
    // Cleared for each row, because the check below expects exactly one call of the helper.
    elevated_.clear();
    helperResult_ = c.result;
    auto removed = Make().Remove(ctx_, CompiledForRemover("saxel"), {.Purge = true, .Protected = {"/srv/b"}},
                                 {"saxel", "purge", "2f7372762f62"});
    // The mode name comes first, then the caller's arguments unchanged and in order. Remove does
    // not build them from the request, so the caller must pass arguments that agree with it.
    EXPECT_EQ(elevated_, (std::vector<std::vector<std::string>>{
                             {"__privileged-uninstall-app-v1", "saxel", "purge", "2f7372762f62"}}))
        << c.name;
    // The helper removes the products itself.
    for (const auto& call : products_->calls()) EXPECT_FALSE(call.starts_with("run ")) << c.name << ": " << call;
    if (c.message.empty()) {
      EXPECT_TRUE(removed) << c.name << ": " << removed.error().Message();
      continue;
    }
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(removed.error(), *c.sentinel)) << c.name;
    // Tells a bare sentinel from a wrapped one, which errors::Is above accepts alike.
    EXPECT_EQ(removed.error() == *c.sentinel, c.itself) << c.name;
  }
}

// The fixture's PurgePaths gives "corvinel" an empty list, so the purge needs no helper: msiexec
// runs from this process and the product is gone afterwards.
TEST_F(Remover, APurgeOfAnAppWithoutDataFoldersRemovesInThisProcess) {
  // Moved before Saxel() is called, so the product takes the new folder; only its name is then
  // left to change.
  folder_ = (dir_ / "pf/Ostrevale/Corvinel").string();
  fs::create_directories(folder_);
  auto corvinel = Saxel();
  corvinel.Name = "Corvinel";
  products_->products = {corvinel};
  auto removed = Make().Remove(ctx_, CompiledForRemover("corvinel"), {.Purge = true, .Protected = {}}, {"corvinel", "purge"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(elevated_.empty());
  EXPECT_TRUE(products_->products.empty());
}

// The context ends during the first run, which also exits with 1602. Read by its code that would
// be ErrCanceled; the result must be context::Canceled instead, since the context is asked before
// the code.
TEST_F(Remover, TheCallersEndIsItsOwnError) {
  products_->products = {Saxel("{11111111-2222-3333-4444-555555555555}"),
                         Saxel("{22222222-2222-3333-4444-555555555555}")};
  auto [ctx, cancel] = context::WithCancel(ctx_);
  // msiexec killed as the caller gives up: its code says nothing.
  products_->onRun = cancel;
  products_->exitCodes["{11111111-2222-3333-4444-555555555555}"] = 1602;
  auto removed = Make().Remove(ctx, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), context::Canceled);
  // The first run failed and the second never started, so both products remain.
  EXPECT_EQ(products_->products.size(), 2u);

  // The same context is still canceled, so the helper's exit code 1 must not turn into a failed
  // removal.
  helperResult_ = Exit(1);
  auto helper = Make().Remove(ctx, CompiledForRemover("saxel"), {.Purge = true, .Protected = {"/srv/b"}}, {"saxel"});
  ASSERT_FALSE(helper);
  EXPECT_TRUE(errors::Is(helper.error(), context::Canceled)) << helper.error().Message();
}

// Takes the parts away one at a time and checks that each gap has its own message. No products are
// set, so the queries before the helper pass without any match to make.
TEST_F(Remover, MissingPartsAreNamed) {
  auto remover = Make();
  remover.Elevate = nullptr;
  auto noHelper = remover.Remove(ctx_, CompiledForRemover("saxel"), {.Purge = true, .Protected = {"/srv/b"}}, {"saxel"});
  ASSERT_FALSE(noHelper);
  EXPECT_EQ(noHelper.error().Message(), "appuninstall: the elevated helper is unavailable");

  remover = Make();
  // An EntryPoint that fails is wrapped as a failed removal and keeps its text; one that is not
  // set, tried further down, has a message of its own.
  remover.EntryPoint = [](const appdescriptor::Descriptor&) -> errors::Result<fs::path> {
    return errors::New("no Program Files");
  };
  auto noEntry = remover.Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"});
  ASSERT_FALSE(noEntry);
  EXPECT_EQ(noEntry.error().Message(), "appuninstall: package removal failed: no Program Files");

  remover.EntryPoint = nullptr;
  EXPECT_EQ(remover.Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"}).error().Message(),
            "appuninstall: the app install folder is unavailable");
  // VerifyAbsent uses one message for a missing Products and a missing EntryPoint; here only
  // EntryPoint is missing.
  EXPECT_EQ(remover.VerifyAbsent(ctx_, CompiledForRemover("saxel"), {}).error().Message(),
            "appuninstall: Windows verification is unavailable");
  // EntryPoint is still unset, so this message also shows that Products is checked first.
  remover.Products = nullptr;
  EXPECT_EQ(remover.Remove(ctx_, CompiledForRemover("saxel"), {}, {"saxel"}).error().Message(),
            "appuninstall: Windows Installer is unavailable");
}

// Walks through what may be left, one at a time and in the order VerifyAbsent looks: product,
// entry point, data folder. Each is cleared before the next, as the first find ends the check.
TEST_F(Remover, VerificationFindsAnyProductAndAnyPathLeft) {
  auto saxel = CompiledForRemover("saxel");
  // Busy is never asked: the verification reads only what is installed.
  products_->busyError = errors::New("must not be asked");
  EXPECT_TRUE(Make().VerifyAbsent(ctx_, saxel, {}));

  // Name and scope differ, so a removal would refuse this product. The verification still counts
  // it, because it goes by the upgrade code alone.
  auto stranger = Saxel();
  stranger.Name = "Something Else";
  stranger.MachineWide = false;
  products_->products = {stranger};
  auto product = Make().VerifyAbsent(ctx_, saxel, {});
  ASSERT_FALSE(product);
  EXPECT_EQ(product.error().Message(),
            "appuninstall: the app is still present after removal: a Saxel product is still installed");
  EXPECT_TRUE(errors::Is(product.error(), ErrStillPresent));
  // Products are looked up before paths, so this one would hide the link made next.
  products_->products.clear();

  // A link left at the entry point counts, although it leads nowhere.
  fs::create_symlink(dir_ / "nowhere", fs::path(folder_) / "saxel.exe");
  auto entry = Make().VerifyAbsent(ctx_, saxel, {});
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().Message(),
            "appuninstall: the app is still present after removal: " + folder_ + "/saxel.exe");
  // The entry point comes before the data folders in the list and would be reported instead of
  // them.
  fs::remove(fs::path(folder_) / "saxel.exe");

  // The same folder on disk is accepted without purge and reported with it: only a purge promises
  // that the data is gone.
  fs::create_directories(dir_ / "pd/Ostrevale/Saxel");
  EXPECT_TRUE(Make().VerifyAbsent(ctx_, saxel, {})) << "data is kept without purge";
  auto data = Make().VerifyAbsent(ctx_, saxel, {.Purge = true, .Protected = {"/srv/b"}});
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Message(), "appuninstall: the app is still present after removal: " +
                                        (dir_ / "pd/Ostrevale/Saxel").string());

  // Replaces the real lstat check with one that fails. The result must be an error that names the
  // path but is not ErrStillPresent, as nothing was found.
  auto remover = Make();
  remover.Exists = [](const fs::path&) -> errors::Result<bool> { return errors::New("permission denied"); };
  auto unreadable = remover.VerifyAbsent(ctx_, saxel, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "appuninstall: inspect " + folder_ + "/saxel.exe: permission denied");
  EXPECT_FALSE(errors::Is(unreadable.error(), ErrStillPresent));

  // A failed product query must not read as "no product left", which would let the verification
  // pass.
  products_->relatedError = errors::New("enum: 1610");
  auto related = Make().VerifyAbsent(ctx_, saxel, {});
  ASSERT_FALSE(related);
  EXPECT_EQ(related.error().Message(), "appuninstall: Windows Installer products: enum: 1610");
}

// The last case wraps the typed error once with %w and still yields 3010; an error without a code
// gives -1, and no error at all gives 0.
TEST(ExitCode, ReadsTheCodeAnywhereInTheChain) {
  EXPECT_EQ(exitCode(std::nullopt), 0);
  EXPECT_EQ(exitCode(errors::New("no code")), -1);
  EXPECT_EQ(exitCode(errors::Errorf("run: %w", Exit(3010))), 3010);
}

// Both separators count, whichever comes last: "C:\a/b" is cut at the slash. "/saxel.exe" has its
// only separator at index 0 and gives "", the same as a bare file name.
TEST(WindowsDir, IsTheTextBeforeTheLastSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/Ostrevale/Saxel/saxel.exe", "/opt/Ostrevale/Saxel"},
      {"C:\\Program Files\\Ostrevale\\Saxel\\saxel.exe", "C:\\Program Files\\Ostrevale\\Saxel"},
      {"C:\\a/b", "C:\\a"},
      {"/saxel.exe", ""},
      {"saxel.exe", ""},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(windowsDir(path), want) << path;
}

// Doubled separators, "." and ".." are resolved before the result is judged, so "x\.." in the
// middle is accepted. What counts is that the final path lies strictly below the folder.
TEST(ExpandProgramData, KeepsEveryPathBelowTheFolder) {
  const std::pair<std::string, std::string> good[] = {
      {"%ProgramData%\\Ostrevale\\Saxel", "/var/lib/Ostrevale/Saxel"},
      {"%ProgramData%\\\\Ostrevale\\\\Saxel\\", "/var/lib/Ostrevale/Saxel"},
      {"%ProgramData%\\Ostrevale\\.\\Saxel", "/var/lib/Ostrevale/Saxel"},
      {"%ProgramData%\\Ostrevale\\x\\..\\Saxel", "/var/lib/Ostrevale/Saxel"},
  };
  for (const auto& [path, want] : good) {
    // The folder is given with a trailing slash here and without one below, and neither may change
    // the result.
    auto expanded = expandProgramData({path}, "/var/lib/");
    ASSERT_TRUE(expanded) << path << ": " << expanded.error().Message();
    EXPECT_EQ(*expanded, std::vector<std::string>{want}) << path;
  }
  // The prefix is matched with its case. "Ostrevale\..\..\lib2" resolves to "/var/lib2", which
  // begins with the text "/var/lib" but is not below it, so comparing bare prefixes would let it
  // through. "Ostrevale\.." lands on the folder itself, which is refused too.
  const std::pair<std::string, std::string> bad[] = {
      {"%PROGRAMDATA%\\Ostrevale\\Saxel",
       "appuninstall: removal path is not absolute and clean: \"%PROGRAMDATA%\\\\Ostrevale\\\\Saxel\" is not rooted at "
       "%ProgramData%"},
      {"%ProgramData%\\", "appuninstall: removal path is not absolute and clean: \"%ProgramData%\\\\\" is not rooted at "
                          "%ProgramData%"},
      {"C:\\ProgramData\\Saxel", "appuninstall: removal path is not absolute and clean: \"C:\\\\ProgramData\\\\Saxel\" is "
                                 "not rooted at %ProgramData%"},
      {"%ProgramData%\\..\\..\\etc",
       "appuninstall: removal path is not absolute and clean: \"%ProgramData%\\\\..\\\\..\\\\etc\" expands outside "
       "%ProgramData%"},
      {"%ProgramData%\\Ostrevale\\..\\..\\lib2",
       "appuninstall: removal path is not absolute and clean: \"%ProgramData%\\\\Ostrevale\\\\..\\\\..\\\\lib2\" "
       "expands outside %ProgramData%"},
      {"%ProgramData%\\Ostrevale\\..",
       "appuninstall: removal path is not absolute and clean: \"%ProgramData%\\\\Ostrevale\\\\..\" expands outside "
       "%ProgramData%"},
      {"%ProgramData%\\.", "appuninstall: removal path is not absolute and clean: \"%ProgramData%\\\\.\" expands "
                           "outside %ProgramData%"},
  };
  for (const auto& [path, want] : bad) {
    // A good path comes first, so this also shows that one bad path fails the whole list rather
    // than being left out.
    auto expanded = expandProgramData({"%ProgramData%\\Ostrevale\\Corvinel", path}, "/var/lib");
    ASSERT_FALSE(expanded) << path;
    EXPECT_EQ(expanded.error().Message(), want);
    // A path that does not expand has a different error from one found unsafe, so callers can tell
    // the two apart.
    EXPECT_FALSE(errors::Is(expanded.error(), ErrUnsafePath));
  }
}

}  // namespace
}  // namespace appuninstall

namespace appuninstall {
namespace {

// Inside a PowerShell single-quoted literal a quote is written by doubling it, and backslashes
// need no escape. With -Wait and -PassThru the script can end with the helper's own exit code,
// which is what the remover then reads.
TEST(ElevatedHelperScript, QuotesEveryValueSoNoneCanEndItsLiteral) {
  EXPECT_EQ(ElevatedHelperScript("C:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe",
                                 {"__privileged-uninstall-app-v1", "saxel", "purge", "433a5c"}),
            "$ErrorActionPreference = 'Stop'\n"
            "$process = Start-Process -FilePath 'C:\\Program Files\\Ostrevale\\Quorvantide\\Quorvantide.exe' "
            "-ArgumentList @('__privileged-uninstall-app-v1','saxel','purge','433a5c') -Wait -PassThru -WindowStyle "
            "Hidden\n"
            "exit $process.ExitCode\n");
  // Each of the quotes PowerShell ends a single-quoted literal at.
  EXPECT_EQ(ElevatedHelperScript("/home/O\u2019Neil's \u2018a\u2019 \u201Ab\u201B/q.exe", {"x"}),
            "$ErrorActionPreference = 'Stop'\n"
            "$process = Start-Process -FilePath '/home/O\u2019\u2019Neil''s \u2018\u2018a\u2019\u2019 "
            "\u201A\u201Ab\u201B\u201B/q.exe' -ArgumentList @('x') -Wait -PassThru -WindowStyle Hidden\n"
            "exit $process.ExitCode\n");
}

}  // namespace
}  // namespace appuninstall
