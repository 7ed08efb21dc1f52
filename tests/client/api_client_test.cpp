/*
 * Runs ApiClient against the fixture's test service and checks both directions: the requests it
 * sends (target, headers, body, signature) and how it turns replies into values or ApiErrors. A
 * test usually prepares the service's spaces, groups and accounts, or injects a fault for one
 * endpoint, then calls the client and reads back what the service recorded through seen(). Tables
 * of cases share one service and one client, so each round clears the faults before it sets its
 * own. Errors are mostly compared by their debug text, which pins the variant and its fields
 * together. The signing tests and the re-key test also depend on clock_, which supplies the time.
 */
#include <functional>

#include "client/client_fixture.hpp"
#include "client/signing.hpp"
#include "support/fake_api_client.hpp"

namespace tarvik::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using tarvik::testing::delay_headers;
using tarvik::testing::fail_with;
using tarvik::testing::stall_body;
using tarvik::testing::trickle_body;
using tarvik::testing::truncate_body;

// A complete node reply for cases that force a success status by a fault. Its ids need not exist
// on the service, since a forced reply does not come from the stored nodes.
constexpr std::string_view kNodeBody =
    R"({"id":"n9","parent_id":"root-g1","space_id":"s1","name":"Docs","type":3,"created":"2025-03-01T09:15:02Z","rpath":"Team/Docs"})";

// ---------------------------------------------------------------------------
// Construction and signing

TEST_F(ClientTest, SignedRequestCarriesTheSigningHeadersInOrder) {
  // The expected signature holds for just these inputs: the token secret, the request and the
  // fixture's clock at 09:15:02.120. Changing one of them means computing the vector again.
  auto api = ApiClient::create(make_token("tok-1", "secret-key"), "https://api.example.com", {}, clock_).value();
  auto request = api.create_authenticated_request(http::Method::Get, "/v1/spaces/");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->url, "https://api.example.com/v1/spaces/");
  // The signature of this request is the fixed vector of the signing tests.
  using Header = std::pair<std::string, std::string>;
  // ElementsAre checks order and completeness, so an additional header or two swapped ones fail
  // here even if the signature is still right.
  EXPECT_THAT(request->headers,
              ElementsAre(Header{"X-Auth-Token", "tok-1"}, Header{"X-Timestamp", "2025-03-01T09:15:02.120+00:00"},
                          Header{"X-Auth-Signature", "f5972a5ca06d0e03f1f44621b814f4f0bd4788d6cc6f2efbf364e7968781b2e5"},
                          Header{"User-Agent", "tarvik-desktop-app"}));
}

TEST_F(ClientTest, BaseUrlIsNotSignedAndATrailingSlashIsKept) {
  // Both clients share clock_, which is not moved between the two requests, so their timestamps
  // agree and the base URL is the one thing that differs.
  auto plain = ApiClient::create(make_token(), "https://api.example.com", {}, clock_).value();
  auto slashed = ApiClient::create(make_token(), "https://api.example.com/", {}, clock_).value();
  auto a = plain.create_authenticated_request(http::Method::Get, "/v1/spaces/").value();
  auto b = slashed.create_authenticated_request(http::Method::Get, "/v1/spaces/").value();
  // The path is appended to the base URL as it stands, which gives the double slash. The
  // signatures below still match because the path "/v1/spaces/" is signed without the base.
  EXPECT_EQ(b.url, "https://api.example.com//v1/spaces/");
  EXPECT_EQ(*a.header("X-Auth-Signature"), *b.header("X-Auth-Signature"));
}

TEST_F(ClientTest, ClientWithoutTokenSignsNothingButLogsIn) {
  // The account exists so that the login at the end can succeed, which shows that a missing token
  // blocks signed calls but not the client as a whole.
  service_.add_account("a@b.c", "pw");
  auto api = client(test_limits(), std::nullopt);
  EXPECT_EQ(error_debug(api.create_authenticated_request(http::Method::Get, "/v1/spaces/")), "NoneTokenError");
  EXPECT_EQ(error_debug(api.spaces()), "NoneTokenError");
  // Nothing reached the service, so NoneTokenError came from the client itself and is not a
  // reading of a 401 reply.
  EXPECT_TRUE(seen(ServiceEndpoint::Spaces).empty());
  EXPECT_TRUE(api.login("a@b.c", util::Secret::from_text("pw")).has_value());
}

TEST_F(ClientTest, ServiceChecksTheSignatureOfEveryRequest) {
  EXPECT_TRUE(client().spaces().has_value());
  auto wrong = client(test_limits(), make_token(kTokenId, "not-the-secret"));
  EXPECT_EQ(error_debug(wrong.spaces()), "SpacesError { status_code: Some(401) }");
  // The service records a request even when it refuses it, so both calls are here in the order
  // they were made: the valid signature first, then the wrong one.
  auto recorded = seen(ServiceEndpoint::Spaces);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].signature_valid);
  EXPECT_FALSE(recorded[1].signature_valid);
}

TEST_F(ClientTest, CloneWithTokenSignsWithItsOwnTokenOnly) {
  // The original starts with a wrong secret and the copy gets the right one. If the two shared a
  // token, either the copy would be refused or the original would start to succeed.
  auto original = client(test_limits(), make_token(kTokenId, "not-the-secret"));
  auto copy = original.clone_with_token(make_token()).value();
  EXPECT_TRUE(copy.spaces().has_value());
  EXPECT_EQ(error_debug(original.spaces()), "SpacesError { status_code: Some(401) }");
  EXPECT_EQ(copy.base_url(), original.base_url());
}

TEST_F(ClientTest, BaseUrlMustBeHttpsOrLoopbackHttp) {
  // Plain http to a remote host is refused when the client is made, before a request exists, and
  // is reported as a TransportError although nothing was sent.
  auto made = ApiClient::with_server("http://example.com", test_limits(), clock_);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().variant(), VariantWith<ApiErrors::TransportError>(_));
  EXPECT_TRUE(ApiClient::with_server("https://example.com", test_limits(), clock_).has_value());
}

TEST_F(ClientTest, IdsThatAreNotOnePathSegmentAreRefusedBeforeSending) {
  auto api = client();
  // Ids are placed in the request path, so each must stay one segment. With "a/b" the groups call
  // would ask for /v1/groups/a/b, "a?b" would begin a query, "a%2Fb" could decode to a slash, and
  // an empty id would leave no segment at all.
  const std::string_view bad_ids[] = {"", ".", "..", "a/b", "a?b", "a#b", "a%2Fb", "a b", "a\nb"};
  for (auto id : bad_ids) {
    SCOPED_TRACE(util::quote(id));
    EXPECT_THAT(api.delete_node(id), HasError(VariantWith<ApiErrors::OtherError>(_)));
    EXPECT_THAT(api.rename_node(id, "root-g1", "x"), HasError(VariantWith<ApiErrors::OtherError>(_)));
    EXPECT_THAT(api.groups(id), HasError(VariantWith<ApiErrors::OtherError>(_)));
  }
  // This looks at the requests of all endpoints, so it also rules out a call that was sent first
  // and refused afterwards.
  EXPECT_TRUE(service_.requests().empty());
}

// ---------------------------------------------------------------------------
// Login and second factor

TEST_F(ClientTest, LoginSendsTheUnsignedRequestAndKeepsTheGivenEmail) {
  service_.add_account("a@b.c", "pw");
  auto api = client(test_limits(), std::nullopt);
  auto token = api.login("a@b.c", util::Secret::from_text("pw"));
  ASSERT_TRUE(token.has_value()) << error_debug(token);
  // The e-mail on the token is the one passed to login; a case of LoginAnswers shows this for a
  // reply that holds no e-mail.
  EXPECT_EQ(token->email, "a@b.c");
  EXPECT_EQ(service_.token(token->id)->secret, std::string(token->secret.expose_text()));
  auto recorded = seen(ServiceEndpoint::Login);
  ASSERT_EQ(recorded.size(), 1u);
  // The body is compared as text, so the order of the keys and the lack of blanks are part of what
  // is pinned.
  EXPECT_EQ(recorded[0].body, R"({"email":"a@b.c","password":"pw"})");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[0].header("Accept"), "application/json");
  EXPECT_EQ(recorded[0].header("User-Agent"), "tarvik-desktop-app");
  EXPECT_EQ(recorded[0].header("X-Auth-Token"), std::nullopt);
}

TEST_F(ClientTest, LoginAnswers) {
  struct Case {
    std::string_view name;
    std::optional<ServiceFault> fault;
    std::string_view password;
    std::string expected;  // debug of the error, or the e-mail of the token
  };
  // Without a fault the service checks the password itself; with one, the given reply is sent
  // whatever the password. The third reply has no email field, so the e-mail in the result can
  // only be the one the caller gave.
  const Case cases[] = {
      {"wrong password", std::nullopt, "nope", "LoginError { status_code: Some(401) }"},
      {"forbidden", fail_with(403, R"({"code":"x"})"), "pw", "LoginError { status_code: Some(403) }"},
      {"token without email", fail_with(200, R"({"id":"t9","secret":"0aFf"})"), "pw", "email a@b.c"},
      {"not a token", fail_with(200, R"({"token":1})"), "pw", "JsonError"},
  };
  service_.add_account("a@b.c", "pw");
  auto api = client(test_limits(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    if (c.fault) service_.inject(ServiceEndpoint::Login, *c.fault);
    auto token = api.login("a@b.c", util::Secret::from_text(c.password));
    std::string got = token ? "email " + token->email : token.error().debug();
    // The comparison is by prefix because a JsonError goes on with details of the parse, which
    // this table leaves open.
    EXPECT_THAT(got, ::testing::StartsWith(c.expected));
  }
}

TEST_F(ClientTest, SecretsAppearInNoErrorText) {
  const std::string password = "hunter2-password";
  // The account's password differs from the one sent, so the first login is refused by the
  // service's own check and gives the error of a wrong password.
  service_.add_account("a@b.c", "pw");
  auto api = client(test_limits(), std::nullopt);
  auto refused = api.login("a@b.c", util::Secret::from_text(password));
  ASSERT_FALSE(refused.has_value());
  // A reply whose secret is not hexadecimal: the JSON error names no part of it.
  service_.inject(ServiceEndpoint::Login, fail_with(200, R"({"id":"t","secret":"zz-top-secret-zz"})"));
  auto bad_token = api.login("a@b.c", util::Secret::from_text(password));
  // As with the login reply, q is not a hexadecimal digit, so reading the secret fails. Both
  // made-up secrets contain "top-secret", which lets one check below cover the two replies.
  service_.inject(ServiceEndpoint::Rekey, fail_with(200, R"({"secret":"qq-top-secret-qq"})"));
  auto signed_api = client();
  auto bad_rekey = signed_api.rekey();
  // Each error is tested in both its forms, display() and debug(), since either may end up in a
  // log or on the screen. The array holds pointers to the errors inside the results, which live
  // until the end of the test.
  for (const auto* error : {&refused.error(), &bad_token.error(), &bad_rekey.error()}) {
    for (const auto& text : {error->display(), error->debug()}) {
      EXPECT_THAT(text, Not(HasSubstr(password)));
      EXPECT_THAT(text, Not(HasSubstr("top-secret")));
      EXPECT_THAT(text, Not(HasSubstr(std::string(kTokenSecret))));
    }
  }
  // These confirm that the two bad replies failed while being parsed; a failure at an earlier step
  // would make the text checks above prove nothing.
  EXPECT_THAT(bad_token.error().variant(), VariantWith<ApiErrors::JsonError>(_));
  EXPECT_THAT(bad_rekey.error().variant(), VariantWith<ApiErrors::JsonError>(_));
}

TEST_F(ClientTest, SubmitMfaCodeAnswers) {
  struct Case {
    std::string_view name;
    ServiceFault fault;
    std::string expected;
  };
  // The reply text is passed on as the message just when it is exactly "invalid-code"; one extra
  // line feed already gives the general message. A 200 yields "success" whatever the body says,
  // but the body must still be UTF-8: "ok\xc3" ends in the first byte of a two-byte character and
  // fails despite its status.
  const Case cases[] = {
      {"invalid code", fail_with(401, "invalid-code"), R"(SubmitMFACodeError { status_code: Some(401), message: Some("invalid-code") })"},
      {"invalid code and a line feed", fail_with(401, "invalid-code\n"),
       R"(SubmitMFACodeError { status_code: Some(401), message: Some("API submit_mfa_code failed") })"},
      {"accepted", fail_with(200, "whatever the service says"), "success"},
      {"server error", fail_with(500, ""),
       R"(SubmitMFACodeError { status_code: Some(500), message: Some("API submit_mfa_code failed") })"},
      {"not UTF-8 on refusal", fail_with(401, "\xff\xfe"), "FromUtf8Error"},
      {"not UTF-8 on success", fail_with(200, "ok\xc3"), "FromUtf8Error"},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    service_.inject(ServiceEndpoint::SubmitMfaCode, c.fault);
    auto answer = api.submit_mfa_code(util::Secret::from_text("123456"));
    std::string got = answer ? *answer : answer.error().debug();
    EXPECT_THAT(got, ::testing::StartsWith(c.expected));
  }
  // Each round sends the same code, so the first recorded request stands for them all. It is
  // signed, unlike a login.
  auto recorded = seen(ServiceEndpoint::SubmitMfaCode);
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0].body, R"({"code":"123456"})");
  EXPECT_TRUE(recorded[0].signature_valid);
}

TEST_F(ClientTest, SecondFactorUnlocksTheToken) {
  // The third argument gives the account a second factor. Login then still hands out a token,
  // marked mfaRequired, and the service refuses that token's signed calls until the code has been
  // accepted.
  service_.add_account("m@b.c", "pw", "424242");
  auto anonymous = client(test_limits(), std::nullopt);
  auto token = anonymous.login("m@b.c", util::Secret::from_text("pw")).value();
  EXPECT_TRUE(token.mfaRequired);
  // The same client is used before and after the code: submitting it changes the state of the
  // token on the service, so no new token or clone is needed.
  auto api = anonymous.clone_with_token(token).value();
  EXPECT_EQ(error_debug(api.spaces()), "SpacesError { status_code: Some(401) }");
  EXPECT_EQ(error_debug(api.submit_mfa_code(util::Secret::from_text("000000"))),
            R"(SubmitMFACodeError { status_code: Some(401), message: Some("invalid-code") })");
  EXPECT_THAT(api.submit_mfa_code(util::Secret::from_text("424242")), HasValue(std::string("success")));
  EXPECT_TRUE(api.spaces().has_value());
}

// ---------------------------------------------------------------------------
// Re-key

TEST_F(ClientTest, RekeyReplacesTheSecretAndSignsLaterRequestsWithIt) {
  auto api = client();
  // The clock is moved before the re-key so that the generated time can be told to come from the
  // clock at that moment. It is checked both on the returned token and on the one the client
  // keeps.
  clock_.set(at(10, 0, 0));
  auto token = api.rekey();
  ASSERT_TRUE(token.has_value()) << error_debug(token);
  // The service's current secret is the reference: the returned token and the client's own must
  // both equal it. The client made at the end starts again from the fixture's token with the
  // former secret and gets a 401.
  auto issued = service_.token(kTokenId)->secret;
  EXPECT_EQ(token->secret.expose_text(), issued);
  EXPECT_EQ(api.token()->secret.expose_text(), issued);
  EXPECT_EQ(token->generated, at(10, 0, 0));
  EXPECT_EQ(api.token()->generated, at(10, 0, 0));
  EXPECT_EQ(token->email, "user@example.com");
  EXPECT_TRUE(api.spaces().has_value());
  // The old secret no longer signs.
  EXPECT_EQ(error_debug(client().spaces()), "SpacesError { status_code: Some(401) }");
}

TEST_F(ClientTest, RefusedRekeyLeavesTheTokenAsItWas) {
  service_.inject(ServiceEndpoint::Rekey, fail_with(401, R"({"code":"error_token"})"));
  auto api = client();
  EXPECT_EQ(error_debug(api.rekey()), "RekeyError { status_code: Some(401) }");
  // Secret and time are replaced together or not at all. A client that took over either one on a
  // refusal would no longer match the token the service still holds.
  EXPECT_EQ(api.token()->secret.expose_text(), kTokenSecret);
  EXPECT_EQ(api.token()->generated, make_token().generated);
}

// ---------------------------------------------------------------------------
// Listings

TEST_F(ClientTest, SpacesAndGroupsAreReadInTheServiceOrder) {
  service_.add_space({"s2", "Space Two", "S2"});
  // The fields set here differ from the defaults seen in g1, so a read_only or logo that was not
  // read from the reply shows up as a difference below.
  auto another = tarvik::testing::make_group("g2", "Another", "root-g2", "s1");
  another.read_only = true;
  another.logo_object_id = "logo";
  service_.add_group(another);
  auto api = client();
  auto spaces = api.spaces();
  ASSERT_TRUE(spaces.has_value());
  EXPECT_THAT(*spaces, ElementsAre(types::Space{"s1", "Space One", "S1"}, types::Space{"s2", "Space Two", "S2"}));
  auto groups = api.groups("s1");
  ASSERT_TRUE(groups.has_value());
  EXPECT_THAT(*groups, ElementsAre(types::Group{"g1", "Team", "root-g1", false, "s1", std::nullopt},
                                   types::Group{"g2", "Another", "root-g2", true, "s1", "logo"}));
  EXPECT_EQ(seen(ServiceEndpoint::Groups).at(0).target, "/v1/groups/s1");
}

TEST_F(ClientTest, ListingFailures) {
  using Call = std::function<std::string(ApiClient&)>;
  // Each call is reduced to a string, "<value>" on success or the debug text of the error, so that
  // calls with different result types fit in one table.
  Call spaces = [](ApiClient& a) { return error_debug(a.spaces()); };
  Call groups = [](ApiClient& a) { return error_debug(a.groups("s1")); };
  Call updates = [](ApiClient& a) { return error_debug(a.bulk_get_space_groups_last_update("s1", {"g1"})); };
  Call trees = [](ApiClient& a) { return error_debug(a.bulk_get_node_trees({"root-g1"})); };
  struct Case {
    std::string_view name;
    ServiceEndpoint endpoint;
    ServiceFault fault;
    Call call;
    std::string expected;
  };
  // The two bulk calls have a message of their own for 404 and a general one for other refusals.
  // For the trees the status is text: the code from the body if there is one, else the HTTP
  // number, so the unreadable 502 page gives "502". An object that names a key twice is refused as
  // a JsonError instead of letting one of the values win.
  const Case cases[] = {
      {"spaces 500", ServiceEndpoint::Spaces, fail_with(500, ""), spaces, "SpacesError { status_code: Some(500) }"},
      {"spaces empty", ServiceEndpoint::Spaces, fail_with(200, "[]"), spaces, "<value>"},
      {"spaces not JSON", ServiceEndpoint::Spaces, fail_with(200, "[{"), spaces, "JsonError"},
      {"groups 404", ServiceEndpoint::Groups, fail_with(404, ""), groups, "GroupsError { status_code: Some(404) }"},
      {"groups 201 counts", ServiceEndpoint::Groups, fail_with(201, "[]"), groups, "<value>"},
      {"updates 404", ServiceEndpoint::LastUpdated, fail_with(404, ""), updates,
       R"(BulkGetSpaceGroupsLastUpdateError { status_code: Some(404), message: Some("Not found group updates") })"},
      {"updates 500", ServiceEndpoint::LastUpdated, fail_with(500, R"({"code":"x"})"), updates,
       R"(BulkGetSpaceGroupsLastUpdateError { status_code: Some(500), message: Some("API bulk_get_space_groups_last_update failed") })"},
      {"updates value not text", ServiceEndpoint::LastUpdated, fail_with(200, R"({"g1":5})"), updates, "JsonError"},
      {"updates key twice", ServiceEndpoint::LastUpdated, fail_with(200, R"({"g1":"a","g1":"b"})"), updates,
       "JsonError"},
      {"trees 404", ServiceEndpoint::NodeTrees, fail_with(404, ""), trees,
       R"(BulkGetNodeTreesError { status_code: Some("404"), message: Some("Not found node trees"), rpath: None })"},
      {"trees 500 with code and rpath", ServiceEndpoint::NodeTrees,
       fail_with(500, R"({"code":"error_filename_with_end_space_period","extra":{"rpath":"Team/a. "}})"), trees,
       R"(BulkGetNodeTreesError { status_code: Some("error_filename_with_end_space_period"), message: Some("API bulk_get_node_trees failed"), rpath: Some("Team/a. ") })"},
      {"trees 502 unreadable body", ServiceEndpoint::NodeTrees, fail_with(502, "<html>"), trees,
       R"(BulkGetNodeTreesError { status_code: Some("502"), message: Some("API bulk_get_node_trees failed"), rpath: None })"},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    service_.inject(c.endpoint, c.fault);
    EXPECT_THAT(c.call(api), ::testing::StartsWith(c.expected));
  }
}

TEST_F(ClientTest, LastUpdateTimesOfTheAskedGroups) {
  service_.add_group(tarvik::testing::make_group("g2", "Other", "root-g2", "s1"));
  service_.set_group_last_updated("g1", "2025-03-01T10:00:00Z");
  service_.set_group_last_updated("g2", "2025-03-01T11:00:00Z");
  // An id the service does not know is sent along but is simply absent from the answer; callers
  // must look for each group rather than expect one entry per id.
  auto updates = client().bulk_get_space_groups_last_update("s1", {"g1", "g2", "missing"});
  ASSERT_TRUE(updates.has_value()) << error_debug(updates);
  EXPECT_THAT(*updates, ElementsAre(Pair("g1", "2025-03-01T10:00:00Z"), Pair("g2", "2025-03-01T11:00:00Z")));
  auto recorded = seen(ServiceEndpoint::LastUpdated);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/v1/bulk/spaces/s1/last-updated");
  EXPECT_EQ(recorded[0].body, R"(["g1","g2","missing"])");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
}

TEST_F(ClientTest, NodeTreesListEachRootWithItsPaths) {
  auto docs = service_.add_folder("root-g1", "Docs");
  service_.add_file(docs, "a.txt", "hello");
  auto trees = client().bulk_get_node_trees({"root-g1"});
  ASSERT_TRUE(trees.has_value()) << error_debug(trees);
  ASSERT_EQ(trees->size(), 1u);
  std::vector<std::string> rpaths;
  for (const auto& node : trees->at(0)) rpaths.push_back(node.rpath);
  // The root is part of its own tree and comes first under the group's name, and a folder comes
  // before what it holds.
  EXPECT_THAT(rpaths, ElementsAre("Team", "Team/Docs", "Team/Docs/a.txt"));
  // Index 2 is a.txt, whose content "hello" is 5 bytes.
  EXPECT_EQ(trees->at(0).at(2).size, 5u);
  EXPECT_EQ(seen(ServiceEndpoint::NodeTrees).at(0).body, R"(["root-g1"])");
}

// A large space's trees are read as they arrive: the limit of a body read
// whole does not apply to them, and pieces cut anywhere are joined.
TEST_F(ClientTest, NodeTreesOfAnySizeAreReadAsTheyArrive) {
  auto docs = service_.add_folder("root-g1", "Docs");
  for (int i = 0; i < 60; ++i) service_.add_file(docs, fmt::format("file-{}.txt", i), "x");
  http::Limits limits = test_limits();
  // The relative paths of the 60 files alone come to 10 * 20 + 50 * 21 = 1250 characters, so the
  // reply cannot fit within 1024 bytes and would fail if it were read whole under this limit.
  limits.max_body_bytes = 1024;
  EXPECT_THAT(client(limits).spaces(), HasValue(_));  // small bodies read whole are unaffected
  // Pieces of 37 are shorter than the JSON of one node, so names, numbers and keys are cut in the
  // middle and have to be carried over to the next piece.
  service_.inject(ServiceEndpoint::NodeTrees, trickle_body(0ms, 37));
  auto trees = client(limits).bulk_get_node_trees({"root-g1"});
  ASSERT_TRUE(trees.has_value()) << error_debug(trees);
  ASSERT_EQ(trees->size(), 1u);
  // 60 files, the folder Docs and the root make 62.
  ASSERT_EQ(trees->at(0).size(), 62u);
  std::vector<std::string> rpaths;
  for (const auto& node : trees->at(0)) rpaths.push_back(node.rpath);
  EXPECT_THAT(rpaths, ::testing::Contains("Team/Docs/file-59.txt"));
  EXPECT_THAT(rpaths, ::testing::Contains("Team/Docs/file-0.txt"));
}

// A body that stops early fails as the transfer failed, not as a JSON text
// that ends too soon.
TEST_F(ClientTest, NodeTreesCutShortOrStalledFailAsTheTransfer) {
  service_.add_file(service_.add_folder("root-g1", "Docs"), "a.txt", "hello");
  http::Limits limits = test_limits();
  // The stall further down lasts 3 s, far beyond these 100 ms, so the second call ends by the
  // limit between pieces. The cut body ends at once and fails as a TransportError instead.
  limits.body_chunk = 100ms;
  service_.inject(ServiceEndpoint::NodeTrees, truncate_body(40));
  EXPECT_THAT(client(limits).bulk_get_node_trees({"root-g1"}), HasError(VariantWith<ApiErrors::TransportError>(_)));
  service_.clear_faults();
  service_.inject(ServiceEndpoint::NodeTrees, stall_body(40, 3s));
  EXPECT_THAT(client(limits).bulk_get_node_trees({"root-g1"}), HasError(VariantWith<ApiErrors::StreamElapsed>(_)));
}

// Visiting the trees hands over the nodes the collecting call returns, in
// the same order, and fails where it fails, with the same error.
TEST_F(ClientTest, VisitedNodeTreesAreTheCollectedOnesNodeByNode) {
  auto docs = service_.add_folder("root-g1", "Docs");
  for (int i = 0; i < 40; ++i) service_.add_file(docs, fmt::format("file-{}.txt", i), "x");
  service_.add_group(tarvik::testing::make_group("g2", "Other", "root-g2", "s1"));
  service_.add_file("root-g2", "b.txt", "b");
  struct Case {
    std::string_view name;
    std::optional<ServiceFault> fault;
  };
  // The faults cover the ways a call can end: a whole reply, one in pieces, a refusal whose body
  // has to be read, text that stops inside a node, and a transfer that breaks off.
  const Case cases[] = {
      {"whole", std::nullopt},
      {"in small pieces", trickle_body(0ms, 37)},
      {"refused with an rpath", fail_with(500, R"({"code":"x","extra":{"rpath":"Team/a. "}})")},
      {"not JSON", fail_with(200, R"([[{"id":"a","type":4},{"id")")},
      {"cut short", truncate_body(300)},
  };
  const std::vector<std::string> roots = {"root-g1", "root-g2"};
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    if (c.fault) service_.inject(ServiceEndpoint::NodeTrees, *c.fault);
    // The fault stays set for both calls, so the collecting one and the visiting one meet the same
    // reply.
    auto collected = api.bulk_get_node_trees(roots);
    std::vector<types::Node> visited;
    auto r = api.visit_node_trees(roots, [&](const types::Node& node) { visited.push_back(node); });
    // Both must succeed or both must fail. After a failure just the errors are compared; which
    // nodes the visitor had already been given is not checked here.
    ASSERT_EQ(r.has_value(), collected.has_value()) << error_debug(r);
    if (!collected) {
      EXPECT_EQ(error_debug(r), error_debug(collected));
      continue;
    }
    std::vector<types::Node> all;
    for (const auto& list : *collected) all.insert(all.end(), list.begin(), list.end());
    EXPECT_EQ(visited, all);
    // Two roots, Docs, 40 files and b.txt make 44. Without this count, two equally empty lists
    // would pass the comparison above.
    EXPECT_EQ(visited.size(), 44u);
  }
}

// A client that only collects (a fake) visits through its collected lists.
TEST(VisitNodeTrees, TheDefaultHandsOverTheCollectedListsInOrder) {
  auto node = [](std::string id) {
    types::Node n;
    n.id = std::move(id);
    return n;
  };
  tarvik::testing::FakeApiClient fake;
  // The empty list in the middle stands for a root without nodes: it adds no visit and must not
  // end the walk before "c".
  fake.on_bulk_get_node_trees = [&](const std::vector<std::string>&) -> ApiResult<std::vector<std::vector<types::Node>>> {
    return std::vector<std::vector<types::Node>>{{node("a"), node("b")}, {}, {node("c")}};
  };
  std::vector<std::string> ids;
  ASSERT_TRUE(fake.visit_node_trees({"r1"}, [&](const types::Node& n) { ids.push_back(n.id); }).has_value());
  EXPECT_THAT(ids, ElementsAre("a", "b", "c"));

  fake.on_bulk_get_node_trees = [](const std::vector<std::string>&) -> ApiResult<std::vector<std::vector<types::Node>>> {
    return std::unexpected(ApiErrors(ApiErrors::BulkGetNodeTreesError{"404", "Not found node trees", std::nullopt}));
  };
  // Emptied so that the check at the end speaks for the refused call alone: its error is passed on
  // and the visitor is not called.
  ids.clear();
  auto refused = fake.visit_node_trees({"r1"}, [&](const types::Node& n) { ids.push_back(n.id); });
  EXPECT_THAT(refused, HasError(VariantWith<ApiErrors::BulkGetNodeTreesError>(_)));
  EXPECT_THAT(ids, ::testing::IsEmpty());
}

TEST_F(ClientTest, NodeTreesWaitLongerForTheirHeadersThanOtherRequests) {
  http::Limits limits = test_limits();
  // The trees' delay of 300 ms lies between the two limits, so that call passes just because it
  // uses tree_headers. Spaces waits 3 s against the ordinary 100 ms and runs out.
  limits.headers = 100ms;
  limits.tree_headers = 10s;
  service_.inject(ServiceEndpoint::NodeTrees, delay_headers(300ms));
  service_.inject(ServiceEndpoint::Spaces, delay_headers(3s));
  auto api = client(limits);
  EXPECT_TRUE(api.bulk_get_node_trees({"root-g1"}).has_value());
  EXPECT_EQ(error_debug(api.spaces()), "Elapsed(Elapsed(()))");
}

TEST_F(ClientTest, StalledBodyEndsWithStreamElapsed) {
  http::Limits limits = test_limits();
  limits.body_chunk = 100ms;
  // The headers arrive in time and the body then stalls for 3 s, so the limit for a piece of the
  // body runs out. That gives StreamElapsed, where a late header gives Elapsed.
  service_.inject(ServiceEndpoint::Spaces, stall_body(1, 3s));
  EXPECT_THAT(client(limits).spaces(), HasError(VariantWith<ApiErrors::StreamElapsed>(_)));
}

// ---------------------------------------------------------------------------
// Nodes

TEST_F(ClientTest, NewFolderSendsItsBodyAndReadsTheNode) {
  // The creation time has a fraction and an offset on purpose: the body below must carry it
  // exactly as given, not converted to UTC or rounded.
  auto node = client().new_folder("root-g1", "Docs", "2025-03-01T09:15:02.5+01:00");
  ASSERT_TRUE(node.has_value()) << error_debug(node);
  EXPECT_EQ(node->name, "Docs");
  EXPECT_EQ(node->type, types::NodeType::NodeTypeFolderFolder);
  EXPECT_EQ(node->rpath, "Team/Docs");
  // Asks the service for the path of the new node, so the folder is known to be stored and not
  // just described in the reply.
  EXPECT_EQ(service_.rpath(node->id), "Team/Docs");
  auto recorded = seen(ServiceEndpoint::CreateNode);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body,
            R"({"parent_id":"root-g1","name":"Docs","created":"2025-03-01T09:15:02.5+01:00","type":3})");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
}

TEST_F(ClientTest, NodeOperationsAcceptOnlyTheirSuccessStatus) {
  using Call = std::function<std::string(ApiClient&)>;
  Call folder = [](ApiClient& a) { return error_debug(a.new_folder("root-g1", "Docs", "2025-03-01T09:00:00Z")); };
  Call rename = [](ApiClient& a) { return error_debug(a.rename_node("n1", "root-g1", "New")); };
  Call remove = [](ApiClient& a) { return error_debug(a.delete_node("n1")); };
  struct Case {
    std::string_view name;
    ServiceEndpoint endpoint;
    ServiceFault fault;
    Call call;
    std::string expected;
  };
  const std::string node(kNodeBody);
  // Rename takes 200 but refuses 201, even with a good node in the body, and delete takes 204 but
  // refuses 200. Folder and rename errors hold the body's code as text and fall back to the HTTP
  // number if the body is empty or the code is null; delete errors hold the number itself.
  const Case cases[] = {
      {"folder 201 is read", ServiceEndpoint::CreateNode, fail_with(201, node), folder, "<value>"},
      {"folder 409 with code", ServiceEndpoint::CreateNode, fail_with(409, R"({"code":"error_node_exists"})"), folder,
       R"(NewFolderError { status_code: Some("error_node_exists") })"},
      {"folder 500 without body", ServiceEndpoint::CreateNode, fail_with(500, ""), folder,
       R"(NewFolderError { status_code: Some("500") })"},
      {"folder code null", ServiceEndpoint::CreateNode, fail_with(400, R"({"code":null})"), folder,
       R"(NewFolderError { status_code: Some("400") })"},
      {"rename 200", ServiceEndpoint::RenameNode, fail_with(200, node), rename, "<value>"},
      {"rename 201", ServiceEndpoint::RenameNode, fail_with(201, node), rename,
       R"(RenameNodeError { status_code: Some("201") })"},
      {"rename 409 with code", ServiceEndpoint::RenameNode, fail_with(409, R"({"code":"error_node_exists","type":"t"})"),
       rename, R"(RenameNodeError { status_code: Some("error_node_exists") })"},
      {"rename 200 not a node", ServiceEndpoint::RenameNode, fail_with(200, R"({"id":"x"})"), rename, "JsonError"},
      {"delete 204", ServiceEndpoint::DeleteNode, fail_with(204, ""), remove, "<value>"},
      {"delete 200", ServiceEndpoint::DeleteNode, fail_with(200, "{}"), remove,
       "DeleteNodeError { status_code: Some(200) }"},
      {"delete 404", ServiceEndpoint::DeleteNode, fail_with(404, ""), remove,
       "DeleteNodeError { status_code: Some(404) }"},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    service_.inject(c.endpoint, c.fault);
    EXPECT_THAT(c.call(api), ::testing::StartsWith(c.expected));
  }
}

TEST_F(ClientTest, RenameMovesAndDeleteRemovesOnTheService) {
  auto docs = service_.add_folder("root-g1", "Docs");
  auto file = service_.add_file("root-g1", "a.txt", "abc");
  auto api = client();
  // One call changes both the parent and the name, so a move and a rename are a single request.
  auto moved = api.rename_node(file, docs, "b.txt");
  ASSERT_TRUE(moved.has_value()) << error_debug(moved);
  EXPECT_EQ(moved->rpath, "Team/Docs/b.txt");
  // Doubled braces are how fmt writes a literal brace; the single pair takes the id of the new
  // parent.
  EXPECT_EQ(seen(ServiceEndpoint::RenameNode).at(0).body, fmt::format(R"({{"parent_id":"{}","name":"b.txt"}})", docs));
  // The file was moved into docs before, so deleting the folder must remove it too, and the client
  // sends no request of its own for the file.
  EXPECT_THAT(api.delete_node(docs), IsOk());
  EXPECT_FALSE(service_.node(docs).has_value());
  EXPECT_FALSE(service_.node(file).has_value());
  EXPECT_EQ(seen(ServiceEndpoint::DeleteNode).at(0).target, fmt::format("/v1/nodes/{}", docs));
}

TEST_F(ClientTest, UnreachableServiceIsAConnectFailure) {
  std::string base_url;
  {
    // The service lives just long enough to give a real local address. Once the block ends nothing
    // listens there, so the connection is refused instead of timing out.
    TestService gone;
    base_url = gone.base_url();
  }
  auto api = ApiClient::create(make_token(), base_url, test_limits(), clock_).value();
  auto spaces = api.spaces();
  ASSERT_FALSE(spaces.has_value());
  const auto* transport = std::get_if<ApiErrors::TransportError>(&spaces.error().variant());
  ASSERT_NE(transport, nullptr) << spaces.error().debug();
  // The kind matters beyond this test: a connect failure is what the command line reports with a
  // remedy, while a timeout gets none.
  EXPECT_TRUE(transport->inner.is_connect());
}

}  // namespace
}  // namespace tarvik::client
