/*
 * Checks the destination rules from the bare address test up to opening a page. A recording opener
 * takes the browser's place, so the tests can see which addresses were handed over as well as what
 * Open answered. The address and construction tests run tables of cases; the last test drives
 * gateways with a working, a failing and a null opener.
 */
#include "producthub/destinations.h"

#include <mutex>

#include <gtest/gtest.h>

namespace producthub {
namespace {

const WebDomains kDomains{.product = "zevko.ai", .maker = "ostrevale.com"};

class RecordingOpener final : public productcatalog::URLOpener {
 public:
  explicit RecordingOpener(bool fail = false) : fail_(fail) {}
  // The address is recorded before the failure is returned, so a failing opener still shows what
  // it was given. OpenURL is const, which is why the list and its mutex are mutable.
  errors::Result<void> OpenURL(const std::string& address) const override {
    std::lock_guard lock(mu_);
    opened.push_back(address);
    if (fail_) return std::unexpected(errors::New("no browser"));
    return errors::Ok();
  }
  mutable std::vector<std::string> opened;

 private:
  bool fail_;
  mutable std::mutex mu_;  // guards opened
};

TEST(DestinationsTest, ApprovedURLs) {
  struct Case {
    const char* url;
    bool approved;
  };
  // The rows mostly change one part of an accepted address: letter case, port, user information,
  // scheme or host. "notostrevale.com" ends in the maker's domain text but has no dot before it,
  // so it is not a subdomain and must be refused.
  const Case cases[] = {
      {"https://ostrevale.com/saxel", true},
      {"https://www.ostrevale.com/saxel", true},
      {"HTTPS://WWW.Ostrevale.COM/saxel", true},
      {"https://ostrevale.com:443/saxel", true},
      {"https://zevko.ai/extensions", true},
      {"https://docs.zevko.ai/extensions", false},  // subdomains of the product's domain are not approved
      {"https://ostrevale.com:8443/saxel", false},
      {"https://user@ostrevale.com/saxel", false},
      {"http://ostrevale.com/saxel", false},
      {"https://ostrevale.com.evil.example/saxel", false},
      {"https://notostrevale.com/saxel", false},
      {"https:///saxel", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvedMakerURL(c.url, kDomains), c.approved) << c.url;
  }
  // Empty domains must approve nothing, rather than match every host.
  EXPECT_FALSE(approvedMakerURL("https://ostrevale.com/", WebDomains{}));
}

TEST(DestinationsTest, ConstructionRefusesTheFirstUnapprovedEntry) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> urls;
    // No value means that construction must succeed.
    std::optional<errors::Error> refusal;
  };
  const Case cases[] = {
      {"empty table", {}, std::nullopt},
      {"approved entries", {{"saxel-product", "https://ostrevale.com/saxel"}, {"zevko-extension-agents", "https://zevko.ai/a"}},
       std::nullopt},
      {"id outside the list", {{"saxel-pricing", "https://ostrevale.com/saxel"}}, ErrDestinationNotApproved},
      {"port 8443", {{"saxel-product", "https://ostrevale.com:8443/saxel"}}, ErrDestinationURLNotApproved},
      {"user information", {{"saxel-product", "https://me@ostrevale.com/"}}, ErrDestinationURLNotApproved},
      {"plain http", {{"corvinel-waitlist", "http://ostrevale.com/"}}, ErrDestinationURLNotApproved},
      {"under the product's domain", {{"saxel-product", "https://www.zevko.ai/"}}, ErrDestinationURLNotApproved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gateway = NewDestinationGateway(c.urls, std::make_shared<RecordingOpener>(), kDomains);
    if (!c.refusal) {
      EXPECT_TRUE(gateway.has_value());
    } else {
      // Stops the test here if a gateway was built, because error() may only be read from a failed
      // result.
      ASSERT_FALSE(gateway.has_value());
      EXPECT_TRUE(errors::Is(gateway.error(), *c.refusal)) << gateway.error().Message();
    }
  }
  // Pins the size of the compiled-in list, so adding or removing an id means changing this number
  // too.
  EXPECT_EQ(approvedDestinationIDs().size(), 11u);
}

TEST(DestinationsTest, OpensOnlyApprovedIdsWithAnAddress) {
  auto opener = std::make_shared<RecordingOpener>();
  auto gateway = NewDestinationGateway({{"saxel-product", "https://ostrevale.com/saxel"}}, opener, kDomains);
  ASSERT_TRUE(gateway.has_value());
  EXPECT_TRUE((*gateway)->Open("saxel-product"));
  EXPECT_FALSE((*gateway)->Open("saxel-waitlist"));  // approved, but no address
  EXPECT_FALSE((*gateway)->Open("../saxel-product"));
  EXPECT_FALSE((*gateway)->Open(""));
  // Four calls to Open leave one address: the three refused ids never reached the opener.
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://ostrevale.com/saxel"}));

  // The id and address are approved here, so the false answer comes from the opener's error alone.
  auto failing = NewDestinationGateway({{"saxel-product", "https://ostrevale.com/saxel"}},
                                       std::make_shared<RecordingOpener>(true), kDomains);
  EXPECT_FALSE((*failing)->Open("saxel-product"));
  // A null opener does not stop construction; it is Open that answers false.
  auto noOpener = NewDestinationGateway({{"saxel-product", "https://ostrevale.com/saxel"}}, nullptr, kDomains);
  EXPECT_FALSE((*noOpener)->Open("saxel-product"));
}

}  // namespace
}  // namespace producthub
