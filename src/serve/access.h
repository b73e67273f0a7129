// Who may read through serve: HTTP basic authentication against one user with a password kept in
// a file of its own, or against the bcrypt entries of an htpasswd file as web servers read them.
// Names and passwords are compared in constant time, so that the time an answer takes tells an
// attacker nothing of how much of a guess was right.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/server.h"

namespace netdrift::serve {

// A request with wrong credentials waits this long for its 401, which makes guessing slow; the
// wait holds only the connection that guessed.
inline constexpr std::chrono::milliseconds kFailedLoginDelay = std::chrono::seconds(1);

// The realm and charset that the answer to an unauthenticated request asks for.
inline constexpr std::string_view kAuthenticateChallenge = R"(Basic realm="netdrift", charset="UTF-8")";

class Access {
 public:
  enum class Verdict {
    Granted,
    Missing,  // no credentials sent, or of another scheme: the client is asked for them
    Denied,   // credentials sent that are malformed or wrong
  };

  // One user, whose password is the first line of `passwordFile` (without its line end).
  static base::Result<std::shared_ptr<const Access>> fromPasswordFile(std::string_view user,
                                                                      const std::string& passwordFile);
  // The users of an htpasswd file; every entry must be bcrypt ($2y$, $2a$ or $2b$).
  static base::Result<std::shared_ptr<const Access>> fromHtpasswd(const std::string& htpasswdFile);

  // Judges the value of a request's Authorization header ("" when there was none).
  Verdict check(std::string_view authorization) const;

  // Things worth telling the operator about the files read (e.g. a password file that others
  // may read), one line each, in the program's language.
  const std::vector<std::string>& warnings() const { return warnings_; }

  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  ~Access();

 private:
  using Digest = std::array<unsigned char, 32>;
  struct User {
    Digest name;
    std::string password;  // for a password file: the password itself
    std::string hash;      // for htpasswd: the bcrypt entry
  };
  Access() = default;
  bool verify(std::string_view name, std::string_view password) const;
  bool rememberedGood(const Digest& credentials) const;
  void rememberGood(const Digest& credentials) const;

  std::vector<User> users_;
  std::vector<std::string> warnings_;
  // Digests of credentials that passed bcrypt lately: a player sends the same header with every
  // range request, and bcrypt is slow by design.
  mutable std::mutex mu_;
  mutable std::vector<Digest> good_;
};

// Whether the request may go on: with no `access` every request may. Otherwise one without
// valid credentials is answered 401 here, one with wrong credentials after kFailedLoginDelay
// (cut short when the request ends) and on a connection that then closes, so that each guess
// costs a new one. Nothing of the credentials is echoed.
bool admit(const Access* access, httpd::Request& r, httpd::ResponseWriter& w,
           std::chrono::milliseconds failedDelay = kFailedLoginDelay);

// Splits a Basic Authorization value into user and password; nothing when it is not one.
struct BasicCredentials {
  std::string user;
  std::string password;
};
base::Result<BasicCredentials> parseBasic(std::string_view authorization);

}  // namespace netdrift::serve
