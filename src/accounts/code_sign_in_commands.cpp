// The code and sign-in-link commands: each call builds its own client, sends one plain JSON POST
// to the authentication service and, for a verification, ends in the common sign-in completion.
#include "accounts/accounts_state.h"
#include "accounts/auth_service.h"
#include "accounts/code_sign_in.h"
#include "accounts/module.h"
#include "accounts/session_error.h"
#include "accounts/sign_in_completion.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using accounts::AccountsState;

namespace {

// An exchange that got an HTTP answer, whatever its status. Refusals such as 403 arrive here too,
// so callers must check `status` before treating the body as a success.
struct Sent {
  int status = 0;
  std::string body;
};

// No bearer token and no client header go with these requests.
base::Awaitable<std::expected<Sent, std::string>> post_json(const base::HttpClient& client, std::string url,
                                                            base::Json body) {
  base::HttpRequest request = base::HttpRequest::post(std::move(url));
  request.json_body(body);
  auto response = co_await client.async_send(std::move(request));
  // The transport error's details are dropped in favour of one fixed sentence, so callers can pass
  // the error straight to the user.
  if (!response) co_return std::unexpected(std::string(accounts::kCouldNotReachZorvi));
  co_return Sent{response->status, std::move(response->body)};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// A body that cannot be parsed counts as null.
base::Json error_reply(const std::string& body) {
  // The last argument turns parse exceptions off; bad input yields a discarded value, replaced
  // below by null so that the member lookups simply find nothing.
  base::Json reply = base::Json::parse(body, nullptr, false);
  return reply.is_discarded() ? base::Json(nullptr) : reply;
}

// After a 2xx verification: the token, the custom-token exchange and the completion.
base::Awaitable<std::expected<accounts::NativeSignInResult, std::string>> complete_sign_in(
    AccountsState& state, const base::HttpClient& client, const std::string& body, std::string firebase_api_key,
    std::string auth_base, std::optional<std::string> email, bool email_from_reply) {
  // Unlike error_reply, an unreadable body is an error here: without it there is no token to
  // continue with. `body`, `client` and `state` are references, so the caller must keep them alive
  // until this coroutine has finished.
  base::Json reply = base::Json::parse(body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(std::string(accounts::kUnexpectedZorviResponse));
  auto token = accounts::find_sign_in_token(reply);
  if (!token) co_return std::unexpected(std::string(accounts::kNoSignInToken));
  // With the flag set, the reply's address replaces the argument altogether. If the reply has
  // none, `email` becomes empty and the sign-in completes without an address.
  if (email_from_reply) email = accounts::magic_link_email(reply);
  auto session = co_await accounts::sign_in_with_custom_token(client, std::move(firebase_api_key), std::move(*token),
                                                              state.clock());
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Copied before the session is moved into the completion; reading the session after that move
  // would risk empty strings.
  accounts::NativeSignInResult result{session->id_token, session->uid};
  // Built first: GCC 12 destroys an aggregate argument made inside co_await twice.
  auto finish = accounts::finish_native_sign_in(state, std::move(*session), std::move(auth_base), std::move(email),
                                                std::nullopt);
  auto finished = co_await std::move(finish);
  // The custom-token exchange has already succeeded by now, yet a failed completion still fails
  // the whole command, and the result is not handed out.
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return result;
}

// Gives the command its single answer, so both verification commands report the completion's
// outcome in the same way.
void answer_sign_in(platform::CommandRequest& request,
                    const std::expected<accounts::NativeSignInResult, std::string>& result) {
  if (result) request.reply.resolve(result->to_json());
  else request.reply.reject(result.error());
}

}  // namespace

// Asks the service to send a one-time code by e-mail or WhatsApp. Success resolves with null,
// since the user has yet to enter the code and no session exists.
ZORVI_ASYNC_COMMAND(auth_send_otp) {
  ZORVI_CO_TRY_READ(request, email, platform::read_optional_argument<std::string>(request, "email"));
  ZORVI_CO_TRY_READ(request, whatsapp, platform::read_optional_argument<std::string>(request, "whatsapp"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  base::HttpClient client = accounts::auth_http_client();
  // Decided once from the same test that otp_request_body uses, so the failure wording matches the
  // form that was sent. An empty number counts as e-mail.
  bool whatsapp_form = accounts::is_whatsapp_form(whatsapp);
  auto sent = co_await post_json(client, accounts::auth_base_url(dev) + "/otp", accounts::otp_request_body(email, whatsapp));
  if (!sent) {
    request.reply.reject(sent.error());
    co_return;
  }
  if (is_success(sent->status)) {
    request.reply.resolve(nullptr);
    co_return;
  }
  // The body is parsed only where its text can change the sentence: a WhatsApp 400 may mention the
  // region, and an e-mail 403 may demand single sign-on. A WhatsApp 403, for example, passes null
  // because the status alone decides.
  bool read_reply = whatsapp_form ? sent->status == 400 : sent->status == 403;
  request.reply.reject(accounts::otp_send_failure(sent->status, whatsapp_form,
                                                  read_reply ? error_reply(sent->body) : base::Json(nullptr)));
}

// Requests an e-mailed sign-in link. As with the code request, success resolves with null and the
// sign-in itself happens later, in auth_magic_link.
ZORVI_ASYNC_COMMAND(auth_request_magic_link) {
  ZORVI_CO_TRY_READ(request, email, platform::read_argument<std::string>(request, "email"));
  ZORVI_CO_TRY_READ(request, source, platform::read_argument<std::string>(request, "source"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  base::HttpClient client = accounts::auth_http_client();
  base::Json body = base::Json::object();
  body["email"] = email;
  body["source"] = source;
  auto sent = co_await post_json(client, accounts::auth_base_url(dev) + "/auth/magic-link", std::move(body));
  if (!sent) {
    request.reply.reject(sent.error());
    co_return;
  }
  if (is_success(sent->status)) {
    request.reply.resolve(nullptr);
    co_return;
  }
  // Only a 403 can carry the single sign-on demand, so for other statuses the body is left
  // unparsed and null is passed.
  request.reply.reject(accounts::magic_link_request_failure(
      sent->status, sent->status == 403 ? error_reply(sent->body) : base::Json(nullptr)));
}

// Verifies a one-time code and, if it is accepted, goes on to a full session. Arguments and the
// state are read before any request goes out.
ZORVI_ASYNC_COMMAND(auth_login) {
  ZORVI_CO_TRY_READ(request, email, platform::read_optional_argument<std::string>(request, "email"));
  ZORVI_CO_TRY_READ(request, whatsapp, platform::read_optional_argument<std::string>(request, "whatsapp"));
  ZORVI_CO_TRY_READ(request, otp, platform::read_argument<std::string>(request, "otp"));
  ZORVI_CO_TRY_READ(request, firebase_api_key, platform::read_argument<std::string>(request, "firebaseApiKey"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  base::HttpClient client = accounts::auth_http_client();
  // Kept in a variable because it is needed twice: to build the verify URL and, moved at the end,
  // for the completion. The name does not disturb `base::Json` below, as a name before "::" is
  // looked up among namespaces and types only.
  std::string base = accounts::auth_base_url(dev);
  // Built by the same function as the send request, so both calls name the address or number in
  // the same form; the code is then added as "pin".
  base::Json body = accounts::otp_request_body(email, whatsapp);
  body["pin"] = otp;
  // A WhatsApp sign-in remembers no address, even when one was given.
  std::optional<std::string> remembered = accounts::is_whatsapp_form(whatsapp) ? std::nullopt : email;
  auto sent = co_await post_json(client, base + "/otp/verify", std::move(body));
  if (!sent) {
    request.reply.reject(sent.error());
    co_return;
  }
  if (!is_success(sent->status)) {
    // The refusal's sentence comes from the status alone; the body is not read.
    request.reply.reject(accounts::otp_verify_failure(sent->status));
    co_return;
  }
  // The false keeps `remembered` as the address to complete with. `client` and `sent` stay in this
  // coroutine's frame, so the references passed here hold through the await.
  auto result = co_await complete_sign_in(*state, client, sent->body, std::move(firebase_api_key), std::move(base),
                                          std::move(remembered), false);
  answer_sign_in(request, result);
}

// Signs in with the token from an e-mailed link. The caller supplies no address, so the one to
// remember has to come out of the service's reply.
ZORVI_ASYNC_COMMAND(auth_magic_link) {
  ZORVI_CO_TRY_READ(request, token, platform::read_argument<std::string>(request, "token"));
  ZORVI_CO_TRY_READ(request, firebase_api_key, platform::read_argument<std::string>(request, "firebaseApiKey"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<AccountsState>(app, request, "state"));
  base::HttpClient client = accounts::auth_http_client();
  std::string base = accounts::auth_base_url(dev);
  base::Json body = base::Json::object();
  body["token"] = token;
  auto sent = co_await post_json(client, base + "/auth/magic-link/verify", std::move(body));
  if (!sent) {
    request.reply.reject(sent.error());
    co_return;
  }
  if (!is_success(sent->status)) {
    // Here 400 and 410 ask the user to request a new link, while 401 gets the general failure.
    request.reply.reject(accounts::magic_link_verify_failure(sent->status));
    co_return;
  }
  // The empty address is only a placeholder: the true flag makes complete_sign_in take the address
  // from the reply.
  auto result = co_await complete_sign_in(*state, client, sent->body, std::move(firebase_api_key), std::move(base),
                                          std::nullopt, true);
  answer_sign_in(request, result);
}

}  // namespace zorvi::commands
