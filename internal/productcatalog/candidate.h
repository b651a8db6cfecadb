// A candidate revision of the product catalog and the sources that make one.
//
// A Source fetches the catalog bytes, the pointer that names them and every
// image the catalog references, checks all of it and hands back a Candidate
// that the store accepts or refuses. Sources keep no state between fetches
// and compare no revisions: whether a candidate becomes visible is the
// store's decision.
#pragma once

#include <map>
#include <string>

#include "context/context.h"
#include "seam/errors/errors.h"
#include "seam/productcatalog/productcatalog.h"

namespace productcatalog {

// The records of the maker's SDK, under the program's package name.
using seam::productcatalog::Action;
using seam::productcatalog::Asset;
using seam::productcatalog::CatalogObject;
using seam::productcatalog::DetailBlock;
using seam::productcatalog::Pointer;
using seam::productcatalog::Product;
using seam::productcatalog::ProductCatalog;

// The catalog host could not be reached or did not serve the object.
inline const errors::Error ErrCatalogUnavailable = errors::New("productcatalog: catalog is unavailable");
// Something was served but failed a size, signature, digest, schema, rule
// or image check.
inline const errors::Error ErrUntrustedCatalog = errors::New("productcatalog: catalog is not trusted");

struct Candidate {
  // The verified pointer; for a preview, one made up from the file.
  seam::productcatalog::Pointer Pointer;
  // Validated in consumer mode, adjustments applied.
  ProductCatalog Catalog;
  // The catalog bytes exactly as read.
  std::string Raw;
  // Digest text ("sha256:...") to the image bytes that passed the checks;
  // one entry per distinct image.
  std::map<std::string, std::string, std::less<>> Assets;
};

class Source {
 public:
  virtual ~Source() = default;
  // The context carries the caller's deadline and cancellation.
  virtual errors::Result<Candidate> Fetch(const context::Context& ctx) const = 0;
};

}  // namespace productcatalog
