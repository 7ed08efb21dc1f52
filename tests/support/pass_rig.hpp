// Whole passes with the real decision walk, executor and node state over a
// real sync root and real databases, against the in-memory test service
// through the real client; the keychain and the Trash are fakes. The service
// knows token "tok" and space s1 "Space"; the keychain holds the token.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/impl.hpp"
#include "engine/sync.hpp"
#include "support/fake_keychain.hpp"
#include "support/fake_trash.hpp"
#include "support/status_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "token.hpp"

namespace tarvik::testing {

class PassRig {
 public:
  static constexpr const char* kAccount = "me-token";

  // `limits` bound every request of the passes' clients.
  explicit PassRig(client::http::Limits limits = {}) {
    service_.add_token(make_service_token("tok", "signing-key", "e@x.y"));
    if (!token::Token::set(keychain_, kAccount, token::Token::from_token(token()))) {
      throw std::runtime_error("token");
    }
    context_.root_dir = dir_.at("tarvik");
    context_.db_root_dir = dir_.at("data");
    context_.server = service_.base_url();
    context_.keychain = &keychain_;
    context_.account = [] { return std::string(kAccount); };
    context_.trash = &trash_;
    context_.clock = &util::SystemClock::instance();
    context_.make_client = [limits](const types::Token& t, const std::string& base_url)
        -> client::ApiResult<std::shared_ptr<client::ApiClientTrait>> {
      auto made = TK_TRY(client::ApiClient::create(t, base_url, limits));
      return std::make_shared<client::ApiClient>(std::move(made));
    };
    context_.run_space = sync::operator_runner(trash_, dir_.at("data"), cell_);
    context_.change_state = &flags_;
    context_.sync_cell = &cell_;
    context_.validation_pause = std::chrono::milliseconds(0);
    service_.add_space({"s1", "Space", "S"});
  }

  // The token the keychain holds, as another device of the user has it.
  static types::Token token() {
    return {"tok", util::Secret::from_text("signing-key"), util::UtcTime::now(), "e@x.y", false, false};
  }

  // A pass past the change gate.
  std::expected<void, errors::SyncErrors> pass(const std::vector<std::string>& groups) {
    if (!flags_.file_system_change()) throw std::runtime_error("change flag");
    state::SyncState sync_state(status_.updater(), cell_);
    auto updater = status_.updater();
    return sync::sync(groups, updater, sync_state, context_);
  }

  TempDir dir_;
  TestService service_;
  FakeKeychain keychain_;
  FakeTrash trash_{dir_.path() / "bin"};
  change_state::ChangeStateCell flags_;
  state::SyncCell cell_{flags_};
  StatusRecorder status_;
  sync::PassContext context_;
};

}  // namespace tarvik::testing
