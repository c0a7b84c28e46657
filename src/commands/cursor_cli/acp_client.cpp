/*
 * Talks to a running agent over its pipes, one JSON line per message, and turns the answer to
 * "session/new" into a list of models. acp_start_session drives the exchange through one
 * AcpSession, sending a request and reading until the answer with its id arrives before sending
 * the next. The session borrows the caller's writer and reader, which must outlive it, and applies
 * one deadline to all its reads together. Failures come back as text, and that text also decides
 * whether a login is tried again.
 */
#include "commands/cursor_cli/acp_client.hpp"

#include <fmt/format.h>

#include "cli_resolver/cli_resolver.hpp"
#include "commands/cursor_cli/records.hpp"
#include "platform/utf8.hpp"

namespace kavi::cursor_cli {

using json = nlohmann::json;  // sorted members: every request reads "id", "jsonrpc", "method", "params"
using cli_resolver::trim_ws;

std::optional<AcpCatalogModel> read_acp_catalog_model(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("modelId");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  auto model_id = trim_ws(id->get<std::string>());
  if (model_id.empty()) return std::nullopt;
  // The id stands in until a usable name is found: {"modelId": " m1 ", "name": " "} gives m1 for
  // both.
  std::string name = model_id;
  auto n = entry.find("name");
  if (n != entry.end() && n->is_string()) {
    auto t = trim_ws(n->get<std::string>());
    if (!t.empty()) name = t;
  }
  return AcpCatalogModel{name, model_id};
}

std::optional<std::uint64_t> jsonrpc_message_id(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // Text ids are accepted as well, so "7", "+7" and "007" all give 7.
  std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  // Refuses both the empty text and a lone "+".
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string acp_request_line(std::uint64_t id, const std::string& method, const json& params) {
  json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  // The strict handler throws on invalid UTF-8 rather than altering a value such as the workspace
  // path; acp_send_request turns the exception into an error naming the method.
  return msg.dump(-1, ' ', false, json::error_handler_t::strict) + "\n";
}

Result<Unit> AcpSession::acp_send_request(std::uint64_t id, const std::string& method, const json& params) {
  std::string line;
  try {
    line = acp_request_line(id, method, params);
  } catch (const json::exception& e) {
    return fail(fmt::format("ACP serialize {}: {}", method, e.what()));
  }
  // A pipe holds no buffer of ours, so a whole write is also the flush.
  if (auto written = input_.write_all(line); !written)
    return fail(fmt::format("ACP write {}: {}", method, written.error()));
  return Unit{};
}

Result<json> AcpSession::acp_read_response(std::uint64_t id) {
  using S = runtime::LineReader::Status;
  for (;;) {
    auto r = reader_.next(deadline_);
    if (r.status == S::TimedOut) return fail(kAcpTimedOut);
    // Must come before the general failure test, because a passed ceiling also has the status
    // Failed.
    if (r.status == S::Failed && r.over_limit) return fail(fmt::format("`agent acp` 的{}，已结束该程序。", r.error));
    if (r.status == S::Failed) return fail(fmt::format("ACP read: {}", r.error));
    if (r.status == S::End) return fail("ACP stdout closed");
    if (!is_valid_utf8(r.line)) return fail("ACP read: stream did not contain valid UTF-8");
    auto text = trim_ws(r.line);
    if (text.empty()) continue;
    auto msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) continue;
    auto got = jsonrpc_message_id(msg);
    // Passes over notifications and answers to other ids; the loop ends with the awaited answer, a
    // read failure, the end of the stream or the deadline.
    if (!got || *got != id) continue;
    auto err = msg.find("error");
    if (err != msg.end()) {
      if (err->is_object()) {
        auto m = err->find("message");
        // Returned without a prefix: acp_start_session hands this text to is_cursor_auth_error.
        if (m != err->end() && m->is_string()) return fail(m->get<std::string>());
      }
      return fail("ACP error");
    }
    return msg;
  }
}

Result<Unit> AcpSession::acp_authenticate(std::uint64_t id) {
  auto sent = acp_send_request(id, "authenticate", json{{"methodId", "cursor_login"}});
  if (!sent) return sent;
  auto r = acp_read_response(id);
  if (!r) return fail(r.error());
  return Unit{};
}

namespace {

// The value at a JSON Pointer made of object keys, when every step exists.
const json* at_path(const json& root, std::initializer_list<const char*> keys) {
  const json* cur = &root;
  for (auto k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

Result<std::vector<AcpCatalogModel>> AcpSession::acp_new_session(const std::string& workspace, std::uint64_t id) {
  auto sent = acp_send_request(id, "session/new", json{{"cwd", workspace}, {"mcpServers", json::array()}});
  if (!sent) return fail(sent.error());
  auto r = acp_read_response(id);
  if (!r) return fail(r.error());
  // The list is looked for inside the JSON-RPC result first, then at the top level of the message.
  const json* list = at_path(r.value(), {"result", "models", "availableModels"});
  if (!list) list = at_path(r.value(), {"models", "availableModels"});
  std::vector<AcpCatalogModel> models;
  if (list && list->is_array()) {
    for (const auto& entry : *list)
      if (auto m = read_acp_catalog_model(entry)) models.push_back(std::move(*m));
  }
  // Entries without a usable id were skipped, so this also covers a list in which none was usable;
  // success therefore means at least one model.
  if (models.empty()) return fail("ACP session/new 未返回 availableModels");
  return models;
}

Result<std::vector<AcpCatalogModel>> acp_start_session(runtime::PipeWriter& input, runtime::LineReader& reader,
                                                       bool signed_in, const std::string& workspace,
                                                       std::optional<runtime::Deadline> deadline) {
  AcpSession s(input, reader, deadline);
  json init{{"protocolVersion", 1},
            {"clientCapabilities", json{{"fs", json{{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
            {"clientInfo", json{{"name", "kavi"}, {"version", "0"}}}};
  if (auto sent = s.acp_send_request(1, "initialize", init); !sent) return fail(sent.error());
  if (auto r = s.acp_read_response(1); !r) return fail(r.error());
  // Ids follow the path taken: signed out, 2 is authenticate and 3 session/new; signed in, 2 is
  // session/new, and after a refused login 3 is authenticate and 4 the second session/new.
  std::uint64_t next = 2;
  if (!signed_in) {
    if (auto a = s.acp_authenticate(next++); !a) return fail(a.error());
  }
  auto first = s.acp_new_session(workspace, next++);
  // When signed_in is false the login has just been made, so a refusal is final; errors that are
  // not about the login are returned unchanged.
  if (first || !signed_in || !is_cursor_auth_error(first.error())) return first;
  if (auto a = s.acp_authenticate(next++); !a) return fail(a.error());
  return s.acp_new_session(workspace, next++);
}

}  // namespace kavi::cursor_cli
