// The rules a catalog must follow beyond its schema, and the consumer
// adjustments for products that need a newer program.
#include <algorithm>
#include <set>

#include "seam/productcatalog/decode.h"
#include "seam/productcatalog/detail.h"

namespace seam::productcatalog::detail {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool Known(std::string_view capability) {
  return std::find(std::begin(KnownCapabilities), std::end(KnownCapabilities), capability) !=
         std::end(KnownCapabilities);
}

// Whether the block carries no key besides type and the allowed ones; a
// key counts as present when its text is non-empty or its list has an entry.
bool detailHasOnly(const DetailBlock& b, std::initializer_list<std::string_view> allowed) {
  // The lambda borrows allowed, whose backing array lives until the end of the caller's full
  // expression, so it must not outlive this call.
  auto allows = [&](std::string_view key) { return std::find(allowed.begin(), allowed.end(), key) != allowed.end(); };
  struct Key {
    std::string_view name;
    bool present;
  };
  const Key keys[] = {
      {"text", !b.Text.empty()},   {"items", !b.Items.empty()}, {"label", !b.Label.empty()},
      {"value", !b.Value.empty()}, {"asset", !b.Asset.empty()}, {"alt", !b.Alt.empty()},
      {"action_id", !b.ActionID.empty()},
  };
  for (const Key& k : keys) {
    // An unwanted key with an empty value is let through, since emptiness is the only sign of
    // absence in the decoded block.
    if (k.present && !allows(k.name)) return false;
  }
  return true;
}

// The product is passed along because image and action blocks refer to its assets and actions.
// Each branch also refuses keys that belong to other block types, even if its own fields are fine.
errors::Result<void> validateDetailBlock(const DetailBlock& b, const Product& p) {
  if (b.Type == "heading") {
    if (!detailHasOnly(b, {"text"}) || !validText(b.Text, 1, 100)) return errors::New("heading text is invalid");
  } else if (b.Type == "paragraph") {
    if (!detailHasOnly(b, {"text"}) || !validText(b.Text, 1, 2000)) {
      return errors::New("paragraph text is invalid");
    }
  } else if (b.Type == "list") {
    // Between 1 and 20 items are allowed; the empty list needs its own test, since the loop below
    // would accept it.
    if (!detailHasOnly(b, {"items"}) || b.Items.empty() || b.Items.size() > 20) {
      return errors::New("list item count is invalid");
    }
    for (const std::string& item : b.Items) {
      if (!validText(item, 1, 500)) return errors::New("list item is invalid");
    }
  } else if (b.Type == "fact") {
    if (!detailHasOnly(b, {"label", "value"}) || !validText(b.Label, 1, 100) || !validText(b.Value, 1, 500)) {
      return errors::New("fact is invalid");
    }
  } else if (b.Type == "image") {
    // Stays false when the product has no asset list, so an image block there is refused rather
    // than skipped.
    bool known = false;
    if (p.Assets) {
      for (const Asset& a : *p.Assets) known = known || a.SHA256 == b.Asset;
    }
    if (!detailHasOnly(b, {"asset", "alt"}) || !known || !validText(b.Alt, 1, 300)) {
      return errors::New("image detail is invalid");
    }
  } else if (b.Type == "action") {
    // This lookup needs the product's actions still in place, so validateProduct may drop them
    // only after the details were checked.
    bool known = false;
    if (p.Actions) {
      for (const Action& a : *p.Actions) known = known || a.ID == b.ActionID;
    }
    if (!detailHasOnly(b, {"action_id"}) || !known) {
      return errors::New("action detail references an unavailable action");
    }
  } else {
    // The schema admits only the types above.
    return errors::Errorf("detail type %q is invalid", b.Type);
  }
  return errors::Ok();
}

errors::Result<void> validateStructuredContent(const Product& p) {
  // Missing details are valid. Otherwise TRY returns the error of the first bad block and later
  // blocks are not looked at.
  if (!p.Details) return errors::Ok();
  for (const DetailBlock& b : *p.Details) TRY(validateDetailBlock(b, p));
  return errors::Ok();
}

// The two kinds use disjoint fields: managed takes a capability, external a purpose and a
// destination. Filling in a field of the other kind is an error, not ignored.
errors::Result<void> validateAction(const Action& a, const Product& p) {
  if (codePoints(a.ID) > 100 || codePoints(a.Label) > 100 || !safeText(a.ID) || !safeText(a.Label)) {
    return errors::New("id and label are required");
  }
  if (a.Kind == "managed") {
    // The capability must be in the product's own list. validateProduct has already checked that
    // list for duplicates and unknown names by the time it calls this.
    if (a.Capability.empty() || !Contains(p.RequiredCapabilities, a.Capability)) {
      return errors::Errorf("managed capability %q is not declared by this product", a.Capability);
    }
    if (!a.Purpose.empty() || !a.Destination.empty()) {
      return errors::New("managed action must not declare an external destination");
    }
    return errors::Ok();
  }
  if (a.Kind == "external") {
    bool purpose = a.Purpose == "download" || a.Purpose == "learn-more" || a.Purpose == "support";
    if (!a.Capability.empty() || !purpose) return errors::Errorf("external action purpose %q is invalid", a.Purpose);
    // For "not a uri" the blank ends the scheme scan in ParseURL, so Scheme is empty, differs from
    // "https" and the destination is refused.
    if (!secureWebAddress(a.Destination)) {
      return errors::Errorf("external destination %q is not a secure web address", a.Destination);
    }
    return errors::Ok();
  }
  // The schema admits only the two kinds.
  return errors::Errorf("action kind %q is invalid", a.Kind);
}

// Keeps every block but those of type "action", in order.
void withoutActionDetails(Product& p) {
  if (!p.Details) return;
  // Details stays set even if this removes its last block, so the result can be an empty list
  // rather than a missing one.
  std::erase_if(*p.Details, [](const DetailBlock& b) { return b.Type == "action"; });
}

// Checks p and, for a consumer that is too old, also changes it. The order matters: the version
// sets the update flag, the flag decides how unknown capabilities are treated, and actions are
// removed only after everything that refers to them was checked.
errors::Result<void> validateProduct(Product& p, const ValidationOptions& options) {
  if (!safeText(p.Name) || !safeText(p.Summary)) {
    return errors::New("name and summary are required");
  }
  // Must precede compareVersions, which sorts an invalid version lowest instead of reporting it.
  if (!isVersion(p.MinQuorvantideVersion)) {
    return errors::Errorf("min_quorvantide_version %q is not valid SemVer", p.MinQuorvantideVersion);
  }
  bool consumer = options.Mode == ModeConsumer;
  // A minimum of "1.0.0" against client "0.40.0" compares as 1 and sets the flag; equal versions
  // do not. A client "1.0.0-rc.1" also counts as older than "1.0.0". The mode is tested first
  // because NewValidator leaves ClientVersion unchecked for publication.
  if (consumer && compareVersions(p.MinQuorvantideVersion, options.ClientVersion) > 0) {
    p.RequiresQuorvantideUpdate = true;
  }

  for (std::size_t i = 0; i < p.RequiredCapabilities.size(); ++i) {
    const std::string& capability = p.RequiredCapabilities[i];
    // Comparing with earlier entries only means that the second occurrence is reported, and no
    // entry meets itself.
    for (std::size_t j = 0; j < i; ++j) {
      if (p.RequiredCapabilities[j] == capability) return errors::Errorf("duplicate capability %q", capability);
    }
    if (Known(capability)) continue;
    // Publication accepts known names only. A consumer tolerates an unknown one if the product
    // asks for a newer program, because that explains why this client does not know it.
    if (!consumer) return errors::Errorf("unknown capability %q", capability);
    if (!p.RequiresQuorvantideUpdate) {
      return errors::Errorf("unknown capability %q requires a newer Quorvantide version", capability);
    }
  }

  if (p.Actions) {
    const auto& actions = *p.Actions;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      // The index counts from zero, so "action 1" is the second action; "%w" keeps the cause in
      // the chain.
      if (auto ok = validateAction(actions[i], p); !ok) return errors::Errorf("action %d: %w", i, ok.error());
      for (std::size_t j = 0; j < i; ++j) {
        if (actions[j].ID == actions[i].ID) return errors::Errorf("duplicate action id %q", actions[i].ID);
      }
    }
  }

  if (p.Assets) {
    const auto& assets = *p.Assets;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // Image blocks name an asset by this hash alone, so it has to be unique within the
        // product.
        if (assets[j].SHA256 == assets[i].SHA256) return errors::Errorf("duplicate asset %q", assets[i].SHA256);
      }
    }
  }

  TRY(validateStructuredContent(p));

  // The actions and the blocks that point to them go together; removing only the first would leave
  // details that refer to nothing.
  if (p.RequiresQuorvantideUpdate) {
    p.Actions.reset();
    withoutActionDetails(p);
  }
  return errors::Ok();
}

}  // namespace

// Adjusts the catalog in place, so after an error earlier products may already have lost their
// actions. Load returns the error and not the record in that case.
errors::Result<void> validate(ProductCatalog& catalog, const ValidationOptions& options) {
  if (!catalog.Products) return errors::Ok();
  auto& products = *catalog.Products;
  // The views point into the App strings of the products, which holds because the loop neither
  // resizes the vector nor changes an App.
  std::set<std::string_view> apps;
  for (std::size_t i = 0; i < products.size(); ++i) {
    if (auto ok = validateProduct(products[i], options); !ok) {
      return errors::Errorf("product catalog: product %d: %w", i, ok.error());
    }
    // insert reports false in second when the app is already there, so the later of two equal
    // products is the one named.
    if (!apps.insert(products[i].App).second) {
      return errors::Errorf("product catalog: duplicate product app %q", products[i].App);
    }
  }
  return errors::Ok();
}

}  // namespace seam::productcatalog::detail
