// Obtaining the first token pair through the user's browser, with the authorization-code grant:
// either a loopback server on the redirect URI's address receives the code (Authorize), or the
// service shows the code and the user pastes it (AuthorizeOOB). Both end in the Client's code
// exchange, which hands the tokens to its token saver; nothing else is written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "baidu/client.h"
#include "base/context.h"
#include "base/error.h"

namespace netdrift::auth {

// Up to `size` bytes into `buf`; 0 only at the end of the input.
using Reader = std::function<base::Result<size_t>(char* buf, size_t size)>;
// Best effort: the flows go on when the text cannot be written.
using Writer = std::function<void(std::string_view text)>;

// Reads the descriptor, and gives up with the context's error as soon as `ctx` ends, so that
// an interrupt does not wait for the user to finish typing. `name` is the file's name in
// read errors ("/dev/stdin").
Reader fdReader(const base::Context& ctx, int fd, std::string name);
// Writes and flushes at once, so that a prompt is seen before the flow blocks.
Writer fileWriter(std::FILE* file);

// The callback flow: listens on the redirect URI's address (which must be http://127.0.0.1:PORT),
// prints the authorization page's address to standard output (or `output`), optionally opens
// it, and waits for the service to send the browser back with a code, or for `ctx` to end.
base::Status authorize(const base::Context& ctx, baidu::Client& client, const std::string& redirectURI,
                       bool openBrowser);
base::Status authorize(const base::Context& ctx, baidu::Client& client, const std::string& redirectURI,
                       bool openBrowser, const Writer& output);

// The out-of-band flow: the service shows the code on its own page; one line of `input` holds
// it, alone or inside the pasted callback address.
base::Status authorizeOOB(const base::Context& ctx, baidu::Client& client, bool openBrowser, const Reader& input,
                          const Writer& output);

// The code in a pasted text: the "code" query parameter when the text is an address that has
// one, else the whole trimmed text.
base::Result<std::string> parseAuthorizationCode(std::string_view text);

// 48 lower-case hexadecimal characters from 24 bytes of the cryptographic random source.
base::Result<std::string> randomState();

// Asks the desktop's opener ("xdg-open") to show `address`; does not wait for it, and reaps it
// when it ends. The address is passed as one argument, never through a shell.
base::Status openURL(const std::string& address);

}  // namespace netdrift::auth
