// Bounded HTTPS fetches of pointers and content-addressed objects.
#include "hubupdate/formats.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace hubupdate {

// Builds request addresses, fetches bodies under a size limit and checks what comes back. Both
// fetchPointer and fetchObject go through joinURL and then fetchBounded, which turns transport
// errors, other statuses and body errors into one failed result. fetchPointer decodes the envelope
// but proves nothing about its origin, so verifyEnvelope still has to run on the result.
// fetchObject checks the reference before the request and the digest after it. No state is kept
// between calls.
std::string joinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::string digestText(std::string_view bytes) { return crypto::DigestText(crypto::SHA256Of(bytes)); }

errors::Result<std::string> fetchBounded(const errors::Result<httpsclient::Client>& client,
                                         const context::Context& ctx, const std::string& url) {
  // The client arrives as a result, so an error from creating it comes out here before any request
  // is made.
  if (!client) return client.error();
  auto response = client->Get(ctx, url, maxObjectBytes);
  if (!response) {
    if (errors::Is(response.error(), httpsclient::ErrBadRequest)) {
      return errors::Errorf("hubupdate: build request: %w", response.error());
    }
    return response.error();
  }
  // Redirects are never followed, so they end here as well.
  if (response->status != 200) return errors::Errorf("hubupdate: catalog returned status %d", response->status);
  // The status was judged first: a 404 whose body is also too large reports the status, not the
  // size.
  if (response->body_error) {
    if (errors::Is(*response->body_error, httpsclient::ErrBodyTooLarge)) {
      return errors::Errorf("hubupdate: response exceeds %d bytes", maxObjectBytes);
    }
    return errors::Errorf("hubupdate: read response: %w", *response->body_error);
  }
  return std::move(response->body);
}

errors::Result<PointerEnvelope> fetchPointer(const errors::Result<httpsclient::Client>& client,
                                             const context::Context& ctx, std::string_view base,
                                             std::string_view pointer_path, std::string_view channel) {
  std::string path = pointer_path.empty() ? "channels/" + std::string(channel) + ".json" : std::string(pointer_path);
  auto body = TRY(fetchBounded(client, ctx, joinURL(base, path)));
  PointerEnvelope envelope;
  if (auto read = unmarshalNoDuplicateKeys(body, envelope); !read) {
    return errors::Errorf("hubupdate: malformed pointer envelope: %w", read.error());
  }
  return envelope;
}

errors::Result<void> validateObjectRef(const objectRef& ref) {
  constexpr std::string_view kPrefix = "objects/";
  std::string_view key = ref.key;
  if (!key.starts_with(kPrefix)) return errors::New("hubupdate: invalid object key");
  std::string_view digits = key.substr(kPrefix.size());
  // Exact length and lower case leave one spelling per digest and keep "/" and ".." out of the
  // address that fetchObject builds from the key.
  if (digits.size() != 64 || !crypto::IsLowerHex(digits)) return errors::New("hubupdate: invalid object key");
  if (ref.sha256 != "sha256:" + std::string(digits)) return errors::New("hubupdate: object key and digest disagree");
  return errors::Ok();
}

errors::Result<std::string> fetchObject(const errors::Result<httpsclient::Client>& client,
                                        const context::Context& ctx, std::string_view base, const objectRef& ref) {
  TRY(validateObjectRef(ref));
  auto body = TRY(fetchBounded(client, ctx, joinURL(base, ref.key)));
  // Both sides have the "sha256:" prefix and lower-case digits by now, so comparing the text
  // compares the digests.
  if (digestText(body) != ref.sha256) return ErrObjectDigestMismatch;
  return body;
}

}  // namespace hubupdate
