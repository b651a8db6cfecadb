/*
 * Checks which addresses reach the browser callback, how the shell calls behave with and without a
 * running application, and how the Linux launch passes its argument. All but the last test use a
 * Recorder, which stores addresses instead of starting a program. The shell tests share
 * process-wide state, so each clears the application first and clears it again before its local
 * one goes out of scope. The last test changes PATH for the whole process while it launches.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webshell/browser.h"
#include "webshell/shell.h"

namespace webshell {
namespace {

// The Browser it gives captures this, so a Recorder must outlive that Browser and stay where it
// is.
struct Recorder {
  std::vector<std::string> opened;
  Browser browser() {
    return Browser{[this](const std::string& url) -> errors::Result<void> {
      opened.push_back(url);
      return errors::Ok();
    }};
  }
};

TEST(OpenInBrowser, HandsOnOnlyWebAddresses) {
  Recorder rec;
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "quorvantide://app/",
                           "https://", "-https://x", "https://exa mple.org/",
                           "https://example.org/\n--new-window"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto r = OpenInBrowser(rec.browser(), url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNotWebAddress));
  }
  // Looked at before the accepted address is sent, so it shows that no refusal reached the
  // callback.
  EXPECT_TRUE(rec.opened.empty());
  ASSERT_TRUE(OpenInBrowser(rec.browser(), "https://ostrevale.com/releases/1.2"));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://ostrevale.com/releases/1.2"});
}

TEST(Shell, NothingOpensWithoutTheApplication) {
  SetRunningApplication(nullptr);
  EXPECT_FALSE(ApplicationExists());
  auto opened = OpenURL("https://ostrevale.com/");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(errors::Is(opened.error(), ErrNoApplication));
  auto invoked = InvokeOnMainThread([] {});
  ASSERT_FALSE(invoked);
  EXPECT_TRUE(errors::Is(invoked.error(), ErrNoApplication));

  Recorder rec;
  bool ran = false;
  RunningApplication app{rec.browser(), [](std::function<void()> fn) -> errors::Result<void> {
                           fn();
                           return errors::Ok();
                         }};
  SetRunningApplication(&app);
  EXPECT_TRUE(ApplicationExists());
  EXPECT_TRUE(OpenURL("https://ostrevale.com/"));
  EXPECT_TRUE(InvokeOnMainThread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(rec.opened.size(), 1u);
  SetRunningApplication(nullptr);
  EXPECT_FALSE(ApplicationExists());
}

TEST(Shell, DestroyRunsOnTheMainThreadCallOnlyWithAnApplication) {
  SetRunningApplication(nullptr);
  auto none = DestroyApplication();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoApplication));

  Recorder rec;
  std::vector<std::string> steps;
  RunningApplication app{rec.browser(),
                         [&](std::function<void()> fn) -> errors::Result<void> {
                           steps.push_back("on main");
                           fn();
                           return errors::Ok();
                         },
                         [&] { steps.push_back("destroyed"); }};
  SetRunningApplication(&app);
  EXPECT_TRUE(DestroyApplication());
  // The order shows that the destroy callback ran inside the main-thread call, not before it or
  // beside it.
  EXPECT_EQ(steps, (std::vector<std::string>{"on main", "destroyed"}));
  SetRunningApplication(nullptr);
}

// The Linux realisation runs the real xdg-open found on PATH; a stand-in
// records the argument list it was given.
TEST(LinuxBrowser, RunsXdgOpenWithTheAddressAsItsOneArgument) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("webshell-browser-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path record = dir / "args";
  {
    std::ofstream script(dir / "xdg-open");
    // Writes one argument per line to a temporary name and then renames it, so the record file
    // appears only when complete and the polling below cannot read half of it.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
           << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder goes in front so that this script is found first; the old entries stay because the
  // script itself needs mv.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  // A shell would split or expand this text at "&", ";", "$(" and the backquotes; it must come
  // back unchanged as a single line.
  const std::string url = "https://ostrevale.com/notes?a=1&b=$(touch${IFS}x);'q'&c=`id`";
  auto opened = OpenInBrowser(LinuxBrowser(), url);
  // Restored before the assertion, which would leave the test early on failure and keep the
  // changed PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().Message();

  // The launch returns without waiting for the script, so this polls for up to 200 times 50 ms, or
  // 10 seconds. If the record never appears, args stays empty and the comparison fails.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, std::vector<std::string>{url});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace webshell
