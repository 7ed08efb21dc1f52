#include "client/errors.hpp"

namespace tarvik::errors::detail {

std::string debug_optional_number(const std::optional<std::uint16_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace tarvik::errors::detail

namespace tarvik::client {

namespace {

using errors::detail::debug_optional_number;
using errors::detail::debug_optional_record;
using errors::detail::debug_wrapped;
using errors::detail::Overloaded;
using util::debug_optional_text;
using util::quote;

}  // namespace

std::string NewFileErrInfo::debug() const {
  return fmt::format("NewFileErrInfo {{ code: {}, space_id: {}, parent_id: {}, file_path: {} }}", quote(code),
                     quote(space_id), quote(parent_id), quote(file_path));
}

std::string NewFileVersionErrInfo::debug() const {
  return fmt::format("NewFileVersionErrInfo {{ code: {}, space_id: {}, node_id: {}, file_path: {} }}",
                     quote(code), quote(space_id), quote(node_id), quote(file_path));
}

// The labels of JsonError and TransportError name the library that failed:
// "json error" for the JSON reader, "curl" for the HTTP client.
std::string ApiErrors::display() const {
  return std::visit(
      Overloaded{
          [](const Elapsed& v) { return fmt::format("Elapsed: {}", v.inner); },
          [](const StreamElapsed& v) { return fmt::format("Stream Elapsed: {}", v.inner); },
          [](const NoneTokenError&) { return fmt::format("token is none"); },
          [](const JsonError& v) { return fmt::format("json error: {}", v.inner); },
          [](const LoginError& v) {
            return fmt::format("login failed (status_code {})", debug_optional_number(v.status_code));
          },
          [](const BulkGetNodeTreesError& v) {
            return fmt::format("bulk get node trees error (status_code {}, message {})",
                               debug_optional_text(v.status_code), debug_optional_text(v.message));
          },
          [](const BulkGetSpaceGroupsLastUpdateError& v) {
            return fmt::format("bulk get space groups last update error (status_code {}, message {})",
                               debug_optional_number(v.status_code), debug_optional_text(v.message));
          },
          [](const GroupsError& v) {
            return fmt::format("get groups error (status_code {})", debug_optional_number(v.status_code));
          },
          [](const SpacesError& v) {
            return fmt::format("get spaces error (status_code {})", debug_optional_number(v.status_code));
          },
          [](const DeleteNodeError& v) {
            return fmt::format("delete node error (status_code {})", debug_optional_number(v.status_code));
          },
          [](const NewFolderError& v) {
            return fmt::format("new folder error (status_code {})", debug_optional_text(v.status_code));
          },
          [](const InitiateUploadError& v) {
            return fmt::format("initiate upload error (status_code {})", debug_optional_text(v.status_code));
          },
          [](const RenameNodeError& v) {
            return fmt::format("rename node error (status_code {})", debug_optional_text(v.status_code));
          },
          [](const RekeyError& v) {
            return fmt::format("rekey error (status_code {})", debug_optional_number(v.status_code));
          },
          [](const SubmitMFACodeError& v) {
            return fmt::format("submit mfa code error (status_code {}, message {})",
                               debug_optional_number(v.status_code), debug_optional_text(v.message));
          },
          [](const DownloadNodeError& v) {
            return fmt::format("download node error (status_code {}, message {})",
                               debug_optional_text(v.status_code), debug_optional_text(v.message));
          },
          [](const UploadDataError& v) {
            return fmt::format("upload data error (status_code {})", debug_optional_text(v.status_code));
          },
          [](const NewFileError& v) {
            return fmt::format("new file error (status_code {}, message {}, error_info {})",
                               debug_optional_number(v.status_code), debug_optional_text(v.message),
                               debug_optional_record(v.error_info));
          },
          [](const NewFileVersionError& v) {
            return fmt::format("new file version error (status_code {}, message {}, error_info {})",
                               debug_optional_number(v.status_code), debug_optional_text(v.message),
                               debug_optional_record(v.error_info));
          },
          [](const TransportError& v) { return fmt::format("curl client error {}", v.inner); },
          [](const IOError& v) { return fmt::format("io error {}", v.inner); },
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const FromUtf8Error& v) { return fmt::format("string from byte error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

std::string ApiErrors::debug() const {
  return std::visit(
      Overloaded{
          [](const Elapsed& v) { return debug_wrapped("Elapsed", v.inner); },
          [](const StreamElapsed& v) { return debug_wrapped("StreamElapsed", v.inner); },
          [](const NoneTokenError&) { return fmt::format("NoneTokenError"); },
          [](const JsonError& v) { return debug_wrapped("JsonError", v.inner); },
          [](const LoginError& v) {
            return fmt::format("LoginError {{ status_code: {} }}", debug_optional_number(v.status_code));
          },
          [](const BulkGetNodeTreesError& v) {
            return fmt::format("BulkGetNodeTreesError {{ status_code: {}, message: {}, rpath: {} }}",
                               debug_optional_text(v.status_code), debug_optional_text(v.message),
                               debug_optional_text(v.rpath));
          },
          [](const BulkGetSpaceGroupsLastUpdateError& v) {
            return fmt::format("BulkGetSpaceGroupsLastUpdateError {{ status_code: {}, message: {} }}",
                               debug_optional_number(v.status_code), debug_optional_text(v.message));
          },
          [](const GroupsError& v) {
            return fmt::format("GroupsError {{ status_code: {} }}", debug_optional_number(v.status_code));
          },
          [](const SpacesError& v) {
            return fmt::format("SpacesError {{ status_code: {} }}", debug_optional_number(v.status_code));
          },
          [](const DeleteNodeError& v) {
            return fmt::format("DeleteNodeError {{ status_code: {} }}", debug_optional_number(v.status_code));
          },
          [](const NewFolderError& v) {
            return fmt::format("NewFolderError {{ status_code: {} }}", debug_optional_text(v.status_code));
          },
          [](const InitiateUploadError& v) {
            return fmt::format("InitiateUploadError {{ status_code: {}, max_size: {} }}",
                               debug_optional_text(v.status_code), debug_optional_text(v.max_size));
          },
          [](const RenameNodeError& v) {
            return fmt::format("RenameNodeError {{ status_code: {} }}", debug_optional_text(v.status_code));
          },
          [](const RekeyError& v) {
            return fmt::format("RekeyError {{ status_code: {} }}", debug_optional_number(v.status_code));
          },
          [](const SubmitMFACodeError& v) {
            return fmt::format("SubmitMFACodeError {{ status_code: {}, message: {} }}",
                               debug_optional_number(v.status_code), debug_optional_text(v.message));
          },
          [](const DownloadNodeError& v) {
            return fmt::format("DownloadNodeError {{ status_code: {}, message: {} }}",
                               debug_optional_text(v.status_code), debug_optional_text(v.message));
          },
          [](const UploadDataError& v) {
            return fmt::format("UploadDataError {{ status_code: {} }}", debug_optional_text(v.status_code));
          },
          [](const NewFileError& v) {
            return fmt::format("NewFileError {{ status_code: {}, message: {}, error_info: {} }}",
                               debug_optional_number(v.status_code), debug_optional_text(v.message),
                               debug_optional_record(v.error_info));
          },
          [](const NewFileVersionError& v) {
            return fmt::format("NewFileVersionError {{ status_code: {}, message: {}, error_info: {} }}",
                               debug_optional_number(v.status_code), debug_optional_text(v.message),
                               debug_optional_record(v.error_info));
          },
          [](const TransportError& v) { return debug_wrapped("TransportError", v.inner); },
          [](const IOError& v) { return debug_wrapped("IOError", v.inner); },
          [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
          [](const FromUtf8Error& v) { return debug_wrapped("FromUtf8Error", v.inner); },
          [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
      },
      v_);
}

bool ApiErrors::has_cause() const { return std::visit(errors::detail::HasInner{}, v_); }

std::vector<std::string> ApiErrors::cause_texts() const { return std::visit(errors::detail::CauseChain{}, v_); }

}  // namespace tarvik::client
