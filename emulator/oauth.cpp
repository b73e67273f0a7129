// The OAuth endpoints: the authorization page with its approval form, and the token endpoint.
#include <fmt/format.h>

#include "emulator/impl.h"

namespace netdrift::emulator {

namespace {

// Escapes the title but inserts bodyHTML as it stands, so callers must escape each request value
// they put into it.
void sendPage(Call& c, int status, std::string_view title, std::string_view bodyHTML) {
  std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><title>{}</title></head><body><h1>{}</h1>{}</body></html>\n",
      base::htmlEscape(title), base::htmlEscape(title), bodyHTML);
  c.w.setHeader("Cache-Control", "no-store");
  httpd::sendText(c.w, status, "text/html; charset=utf-8", page);
}

// The authorization parameters, from the query or (for the approval form) the posted body.
std::string param(const Call& c, std::string_view key) {
  // An empty posted value counts as absent and falls back to the query.
  std::string v = c.formValue(key);
  return v.empty() ? c.query(key) : v;
}

void sendOAuthError(Call& c, int status, std::string_view error, std::string_view description) {
  base::OrderedJSON j;
  j["error"] = error;
  j["error_description"] = description;
  c.w.setHeader("Cache-Control", "no-store");
  sendJSON(c.w, status, j);
}

// Appends with "&" when the URI already has a query: "/cb?x=1" becomes "/cb?x=1&code=...", while
// "/cb" becomes "/cb?code=...".
std::string withQuery(const std::string& uri, const base::Values& values) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + base::encodeValues(values);
}

}  // namespace

// Checks the request, then either shows the approval form or, with autoApprove, goes straight to
// approve. Errors are shown as a page and not sent to redirect_uri, which may be missing or come
// from an unknown client.
void Emulator::Impl::authorizePage(Call& c) {
  std::string clientID = param(c, "client_id"), redirect = param(c, "redirect_uri");
  if (clientID != opts.clientID)
    return sendPage(c, 400, "Authorization failed", "<p>invalid_client: unknown client_id</p>");
  if (redirect.empty())
    return sendPage(c, 400, "Authorization failed", "<p>invalid_request: redirect_uri is missing</p>");
  if (param(c, "response_type") != "code")
    return sendPage(c, 400, "Authorization failed", "<p>unsupported_response_type: only code is supported</p>");
  if (opts.autoApprove) return approve(c);

  std::string hidden;
  // The form carries the request's parameters along as hidden fields, because no state is kept
  // between the page and the post; approve reads them back through param.
  for (const char* key : {"client_id", "redirect_uri", "response_type", "scope", "state"})
    hidden += fmt::format("<input type=hidden name=\"{}\" value=\"{}\">", key, base::htmlEscape(param(c, key)));
  std::string body = fmt::format(
      "<p>The application <b>{}</b> asks for access to your files (scope: {}).</p>"
      "<form method=post action=\"/oauth/2.0/authorize/approve\">{}"
      "<button type=submit name=decision value=approve id=approve>Approve</button> "
      "<button type=submit name=decision value=deny id=deny>Deny</button></form>",
      base::htmlEscape(clientID), base::htmlEscape(param(c, "scope")), hidden);
  sendPage(c, 200, "netdrift emulator: authorize", body);
}

// Reached from the posted form and directly from authorizePage. It repeats the client and redirect
// checks because a post can arrive without the page having been shown.
void Emulator::Impl::approve(Call& c) {
  std::string clientID = param(c, "client_id"), redirect = param(c, "redirect_uri"), state = param(c, "state");
  if (clientID != opts.clientID)
    return sendPage(c, 400, "Authorization failed", "<p>invalid_client: unknown client_id</p>");
  if (redirect.empty())
    return sendPage(c, 400, "Authorization failed", "<p>invalid_request: redirect_uri is missing</p>");
  // Only "deny" refuses. Any other value, or none, counts as approval, which is what lets the
  // autoApprove path work without a form button.
  if (param(c, "decision") == "deny") {
    // "oob" stands for a client with no address to redirect to, so the outcome is shown on the
    // page instead of in a Location header.
    if (redirect == "oob") return sendPage(c, 200, "Authorization denied", "<p>access_denied</p>");
    base::Values v{{"error", {"access_denied"}}, {"error_description", {"the user denied access"}}};
    if (!state.empty()) v["state"] = {state};
    c.w.setHeader("Location", withQuery(redirect, v));
    return httpd::sendText(c.w, 302, "text/plain; charset=utf-8", "");
  }
  // The code is issued together with the redirect value; token later hands exchangeCode the
  // redirect_uri that the client sends with the code.
  std::string code = tokens.newCode(redirect);
  if (redirect == "oob")
    return sendPage(c, 200, "Authorization code",
                    fmt::format("<p>Paste this code into the application:</p><p><code id=code>{}</code></p>",
                                base::htmlEscape(code)));
  base::Values v{{"code", {code}}};
  // The state goes back unchanged, so that the client can match the answer to its request; it is
  // left out when the client sent none.
  if (!state.empty()) v["state"] = {state};
  c.w.setHeader("Location", withQuery(redirect, v));
  c.w.setHeader("Cache-Control", "no-store");
  httpd::sendText(c.w, 302, "text/plain; charset=utf-8", "");
}

// Checks the grant type's presence, then the client's id and secret, and only then the grant
// itself. Wrong credentials therefore get 401 whatever the grant holds, while faults in the grant
// get 400.
void Emulator::Impl::token(Call& c) {
  std::string grant = param(c, "grant_type");
  if (grant.empty()) return sendOAuthError(c, 400, "invalid_request", "grant_type is missing");
  if (param(c, "client_id") != opts.clientID) return sendOAuthError(c, 401, "invalid_client", "unknown client id");
  if (param(c, "client_secret") != opts.clientSecret)
    return sendOAuthError(c, 401, "invalid_client", "Client authentication failed");
  // An injected fault answers like a spent refresh token, for either grant type, and leaves the
  // token store untouched because it returns before any exchange.
  if (c.faultIs(FaultKind::InvalidToken))
    return sendOAuthError(c, 400, "invalid_grant", "refresh token has been used or is invalid");

  // Each branch below either assigns got or returns, so the default-constructed value is never
  // sent.
  tl::expected<TokenPair, OAuthRefusal> got;
  if (grant == "authorization_code") {
    if (param(c, "code").empty()) return sendOAuthError(c, 400, "invalid_request", "code is missing");
    got = tokens.exchangeCode(param(c, "code"), param(c, "redirect_uri"));
  } else if (grant == "refresh_token") {
    if (param(c, "refresh_token").empty()) return sendOAuthError(c, 400, "invalid_request", "refresh_token is missing");
    got = tokens.refresh(param(c, "refresh_token"));
  } else {
    return sendOAuthError(c, 400, "unsupported_grant_type", "unsupported grant_type");
  }
  // The token store chooses the error name and description; they are passed on as they are, with
  // status 400.
  if (!got) return sendOAuthError(c, 400, got.error().error, got.error().description);

  base::OrderedJSON j;
  j["expires_in"] = got->expiresIn;
  j["refresh_token"] = got->refreshToken;
  j["access_token"] = got->accessToken;
  j["session_secret"] = "";
  j["session_key"] = "";
  j["scope"] = "basic netdisk";
  // Tokens must not stay in a cache between client and server.
  c.w.setHeader("Cache-Control", "no-store");
  sendJSON(c.w, 200, j);
}

}  // namespace netdrift::emulator
