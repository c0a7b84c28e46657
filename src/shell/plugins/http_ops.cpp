// The HTTP client's plugin operations. A request is a resource: "fetch" prepares it and gives
// its id, "fetch_send" starts it and answers the head, "fetch_read_body" hands over the body
// piece by piece ({data: Base64, done}), and either cancel stops the transfer at any point.
// The request's body comes as Base64 text in the config's `data`, or, where the bridge carries a
// binary body, raw beside the config (no `data` then): a model request is a hundred kilobytes and
// more, and its text a third larger, encoded by the page and decoded here, cost the send time.
#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "shell/plugins/base64.hpp"
#include "shell/plugins/http_client.hpp"
#include "shell/plugins/resources.hpp"

namespace kavi {

template <>
struct Reader<plugins::FetchConfig> {
  static plugins::FetchConfig read(const json& v) {
    if (!v.is_object()) fail_invalid_type(v, "struct ClientConfig");
    plugins::FetchConfig c;
    auto field = [&](const char* key) -> const json* {
      auto it = v.find(key);
      return it == v.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto m = field("method")) c.method = Reader<std::string>::read(*m);
    if (auto u = field("url"))
      c.url = Reader<std::string>::read(*u);
    else
      fail_missing_field("url");
    if (auto h = field("headers")) {
      if (h->is_object()) {
        for (auto it = h->begin(); it != h->end(); ++it) c.headers.emplace_back(it.key(), Reader<std::string>::read(*it));
      } else if (h->is_array()) {
        for (const auto& pair : *h) {
          if (!pair.is_array() || pair.size() != 2) fail_invalid_type(pair, "a [name, value] pair");
          c.headers.emplace_back(Reader<std::string>::read(pair[0]), Reader<std::string>::read(pair[1]));
        }
      } else {
        fail_invalid_type(*h, "a sequence");
      }
    }
    if (auto d = field("data")) {
      auto bytes = plugins::base64_decode(Reader<std::string>::read(*d));
      if (!bytes) fail_invalid_value(*d, "Base64 text");
      c.body = std::move(*bytes);
    }
    if (auto r = field("maxRedirections")) c.max_redirections = Reader<unsigned>::read(*r);
    if (auto t = field("connectTimeout")) c.connect_timeout_ms = Reader<long>::read(*t);
    if (auto p = field("publicOnly")) c.public_only = Reader<bool>::read(*p);
    return c;
  }
};

}  // namespace kavi

namespace {

using namespace kavi::plugins;

std::shared_ptr<HttpRequest> request_of(ResourceId rid) {
  auto req = find_resource_as<HttpRequest>(rid);
  if (!req) throw kavi::CommandError(invalid_resource_message(rid));
  return req;
}

kavi::json headers_json(const HeaderList& headers) {
  kavi::json out = kavi::json::array();
  for (const auto& [k, v] : headers) out.push_back({k, v});
  return out;
}

}  // namespace

KAVI_PLUGIN_OPS(http_plugin_ops) {
  using kavi::Mode;
  return {
      kavi::command("plugin:http|fetch", Mode::A, kavi::unguarded(), {"clientConfig", "body"},
                    [](const kavi::Ctx&, FetchConfig config, std::optional<kavi::BinaryArg> body) {
                      if (body) {
                        // Two bodies for one request: which one was meant cannot be told.
                        if (config.body) throw kavi::CommandError("请求正文给了两次：只能在 data 或二进制正文中给出一次");
                        if (body->raw) {
                          config.body = *body->raw;
                        } else {
                          auto bytes = base64_decode(body->base64);
                          if (!bytes) throw kavi::CommandError("请求正文不是有效的 Base64 文本");
                          config.body = std::move(*bytes);
                        }
                      }
                      return add_resource(std::make_shared<HttpRequest>(std::move(config)));
                    }),
      // Waiting for the head or the next piece may take long; it blocks a thread of the
      // blocking pool, never a worker.
      kavi::command("plugin:http|fetch_send", Mode::B, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, ResourceId rid) {
                      auto req = request_of(rid);
                      try {
                        ResponseHead head = req->send();
                        return kavi::json{{"status", head.status},
                                          {"statusText", head.status_text},
                                          {"url", head.url},
                                          {"headers", headers_json(head.headers)},
                                          {"rid", rid}};
                      } catch (const HttpError& e) {
                        take_resource(rid);
                        throw kavi::CommandError(e.what());
                      }
                    }),
      kavi::command("plugin:http|fetch_read_body", Mode::B, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, ResourceId rid) {
                      auto req = request_of(rid);
                      try {
                        BodyPiece piece = req->read_body();
                        if (piece.done) take_resource(rid);
                        return kavi::json{{"data", base64_encode(piece.data)}, {"done", piece.done}};
                      } catch (const HttpError& e) {
                        take_resource(rid);
                        throw kavi::CommandError(e.what());
                      }
                    }),
      kavi::command("plugin:http|fetch_cancel", Mode::A, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, ResourceId rid) {
                      if (auto req = find_resource_as<HttpRequest>(rid)) {
                        take_resource(rid);
                        req->cancel();
                      }
                    }),
      kavi::command("plugin:http|fetch_cancel_body", Mode::A, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, ResourceId rid) {
                      if (auto req = find_resource_as<HttpRequest>(rid)) {
                        take_resource(rid);
                        req->cancel();
                      }
                    }),
  };
}
