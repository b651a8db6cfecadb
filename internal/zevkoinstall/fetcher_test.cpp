/*
 * Drives detail::download against local HTTPS servers and checks both the answer and what is left
 * on disk. A rig joins the server, a fetcher that trusts its certificate and a counting file
 * maker, so a test can tell a refusal made before the file existed from one that had to delete it.
 * Successful downloads must leave one complete private file, refused or cancelled ones an empty
 * folder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"
#include "tlsfixture/tlsfixture.h"
#include "zevkoinstall/steps.h"

namespace zevkoinstall {
namespace {

using detail::Path;

// The package server and a fetcher that trusts it, with a small limit so
// that over-long bodies stay small.
struct FetchRig {
  std::unique_ptr<releaseserver::Server> server = std::move(*releaseserver::Server::Start());
  platform::testing::TempDir folder;
  // Members are initialised in order of declaration, so the server must stay above the fetcher
  // that needs its certificate.
  HTTPFetcher fetcher = NewHTTPFetcher(server->CACertPEM());
  detail::CreateTemp createTemp;
  int tempsMade = 0;

  FetchRig() {
    fetcher.MaxBytes = 1024;
    // The lambda holds the address of this rig, so a rig must not be copied or moved once built.
    createTemp = [this](const Path& dir) -> errors::Result<detail::DownloadTemp> {
      ++tempsMade;
      auto fd = TRY(platform::OpenFolderNoFollow(dir));
      // Creation is exclusive and the name is fixed, so a second download into the same folder
      // fails while the first file is still there.
      auto file = TRY(platform::CreateExclusiveAt(fd.get(), ".Zevko-test.msi", 0600));
      return detail::DownloadTemp{std::move(file), dir / ".Zevko-test.msi"};
    };
  }

  errors::Result<Path> Fetch(const std::string& url, const context::Context& ctx = context::Context::Background()) {
    return detail::download(fetcher, ctx, url, folder.path(), createTemp);
  }
  std::string URL(const std::string& path) const { return server->BaseURL() + "/" + path; }
  bool empty() const { return std::filesystem::is_empty(folder.path()); }
};

TEST(HTTPFetcher, DownloadsThePackageIntoAPrivateFileOfTheFolder) {
  FetchRig rig;
  // The sink stops only above the limit: 1024 bytes pass, while byte 1025 would end the transfer.
  const std::string bytes(1024, 'p');  // exactly the limit
  rig.server->Put("objects/pkg", bytes);
  // The second address shows that a query is allowed, unlike user information or a fragment.
  for (const std::string& url : {rig.URL("objects/pkg"), rig.URL("objects/pkg?x=1")}) {
    SCOPED_TRACE(url);
    auto path = rig.Fetch(url);
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(path->parent_path(), rig.folder.path());
    EXPECT_EQ(rig.folder.Read(path->filename()), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Makes room for the next round, which creates the same name again.
    std::filesystem::remove(*path);
  }
}

TEST(HTTPFetcher, RefusesAddressesBeforeAnyRequest) {
  FetchRig rig;
  const std::string base = rig.server->BaseURL();  // https://127.0.0.1:<port>
  const std::string hostPort = base.substr(std::string("https://").size());
  for (const std::string& url : {"http://" + hostPort + "/objects/pkg", "https://user@" + hostPort + "/objects/pkg",
                                 "https://user:pw@" + hostPort + "/objects/pkg", base + "/objects/pkg#part",
                                 std::string("https:///objects/pkg"), std::string("objects/pkg"),
                                 std::string("ftp://127.0.0.1/pkg"), std::string("")}) {
    SCOPED_TRACE(url);
    auto path = rig.Fetch(url);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), "zevkoinstall: package URL is not an approved HTTPS URL");
  }
  // The address check comes before the client is used, so the server must have seen nothing.
  EXPECT_TRUE(rig.server->Requests().empty());
  EXPECT_EQ(rig.tempsMade, 0);
}

TEST(HTTPFetcher, RefusedAnswersLeaveNoFile) {
  struct Case {
    const char* name;
    releaseserver::Fault fault;
    std::string error;
    int tempsMade;  // whether the refusal came before the file was made
  };
  // The first three are decided from the head, in Begin, before a file is made. The endless body
  // declares no length, so a file is made and filled to 1025 bytes; then written exceeds 1024, the
  // transfer stops and the file is deleted.
  const std::vector<Case> cases = {
      {"redirect is not followed", releaseserver::Fault::Redirect("/objects/other"), "unexpected HTTP status 302", 0},
      {"not found", releaseserver::Fault::Status(404), "unexpected HTTP status 404", 0},
      {"declared length over the limit", releaseserver::Fault::Oversize(1025), "package exceeds 1024-byte limit", 0},
      {"undeclared length over the limit", releaseserver::Fault::Endless(), "package exceeds 1024-byte limit", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRig rig;
    rig.server->Put("objects/other", "other");
    rig.server->SetFault("objects/pkg", c.fault);
    auto path = rig.Fetch(rig.URL("objects/pkg"));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), c.error);
    EXPECT_EQ(rig.tempsMade, c.tempsMade);
    EXPECT_TRUE(rig.empty());
    // A single entry proves that the redirect target was not requested, although it exists on the
    // server.
    EXPECT_EQ(rig.server->Requests(), std::vector<std::string>{"objects/pkg"});
  }
}

TEST(HTTPFetcher, BuiltInLimitRefusesADeclaredLengthOneOverBeforeAnyFile) {
  // The server declares 512 MiB + 1 and never sends them.
  auto server = tlsfixture::Server::Start([](httplib::Server& s) {
    s.Get("/objects/pkg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<std::size_t>(maxPackageBytes) + 1, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    });
  });
  ASSERT_TRUE(server);
  FetchRig rig;
  // This server has its own certificate, so the rig's fetcher is replaced by one that trusts it.
  rig.fetcher = NewHTTPFetcher((*server)->certificates().ca_cert_pem);
  // Zero and negative limits fall back to maxPackageBytes, so all three rounds must report the
  // same 536870912 (512 * 1024 * 1024).
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, maxPackageBytes}) {
    rig.fetcher.MaxBytes = limit;
    auto path = rig.Fetch((*server)->BaseURL() + "/objects/pkg");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), "package exceeds 536870912-byte limit");
  }
  EXPECT_EQ(rig.tempsMade, 0);

  rig.fetcher.Client.reset();
  auto path = rig.Fetch((*server)->BaseURL() + "/objects/pkg");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "zevkoinstall: HTTP client is unavailable");
}

TEST(HTTPFetcher, CanceledDownloadCarriesTheContextErrorAndLeavesNoFile) {
  FetchRig rig;
  // With a limit of 1 GiB the 300 ms deadline is meant to end the endless body before the size
  // check can.
  rig.fetcher.MaxBytes = 1 << 30;
  rig.server->SetFault("objects/pkg", releaseserver::Fault::Endless());
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(300));
  auto path = rig.Fetch(rig.URL("objects/pkg"), ctx);
  cancel();
  ASSERT_FALSE(path);
  EXPECT_TRUE(errors::Is(path.error(), context::DeadlineExceeded)) << path.error().Message();
  EXPECT_TRUE(rig.empty());
}

}  // namespace
}  // namespace zevkoinstall
