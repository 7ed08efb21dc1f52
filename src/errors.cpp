// Renderings of the local-state enumerations: paths, database files, token,
// node state and trees.
#include "errors.hpp"

namespace tarvik::errors {

namespace {

using detail::CauseChain;
using detail::debug_optional_record;
using detail::debug_wrapped;
using detail::HasInner;
using detail::Overloaded;
using util::debug_optional_text;
using util::quote;

}  // namespace

std::string CommonErrors::display() const {
  return std::visit(Overloaded{
                        [](const IOError& v) { return fmt::format("io error {}", v.inner); },
                        [](const MissingParentPathError&) { return fmt::format("parent path is none"); },
                    },
                    v_);
}

std::string CommonErrors::debug() const {
  return std::visit(Overloaded{
                        [](const IOError& v) { return debug_wrapped("IOError", v.inner); },
                        [](const MissingParentPathError&) { return fmt::format("MissingParentPathError"); },
                    },
                    v_);
}

bool CommonErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> CommonErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// The label of RowMappingError names the layer that maps rows to records.
std::string DBErrors::display() const {
  return std::visit(
      Overloaded{
          [](const GetConnError&) { return fmt::format("get connection error"); },
          [](const MigrationError& v) { return fmt::format("migration error {}", v.inner); },
          [](const RemoveDBError& v) {
            return fmt::format("remove connection error message {}", quote(v.message));
          },
          // The file-system error is kept as cause but not shown here.
          [](const InternalRemoveIODBError&) { return fmt::format("internal remove connection io error"); },
          [](const InternalRemoveDBError&) { return fmt::format("internal remove connection error"); },
          [](const CloseDBError&) { return fmt::format("close connection error"); },
          [](const ListDBError&) { return fmt::format("list database error"); },
          [](const RowMappingError& v) { return fmt::format("row mapping error {}", v.inner); },
          [](const ParseIntError& v) { return fmt::format("parse int error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

std::string DBErrors::debug() const {
  return std::visit(
      Overloaded{
          [](const GetConnError&) { return fmt::format("GetConnError"); },
          [](const MigrationError& v) { return debug_wrapped("MigrationError", v.inner); },
          [](const RemoveDBError& v) { return fmt::format("RemoveDBError {{ message: {} }}", quote(v.message)); },
          [](const InternalRemoveIODBError& v) { return debug_wrapped("InternalRemoveIODBError", v.inner); },
          [](const InternalRemoveDBError&) { return fmt::format("InternalRemoveDBError"); },
          [](const CloseDBError&) { return fmt::format("CloseDBError"); },
          [](const ListDBError&) { return fmt::format("ListDBError"); },
          [](const RowMappingError& v) { return debug_wrapped("RowMappingError", v.inner); },
          [](const ParseIntError& v) { return debug_wrapped("ParseIntError", v.inner); },
          [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
      },
      v_);
}

bool DBErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> DBErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

std::string TokenErrors::display() const {
  return std::visit(
      Overloaded{
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const NoneTokenError&) { return fmt::format("token is none"); },
          [](const NoneMFACodeError&) { return fmt::format("no MFA code"); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

std::string TokenErrors::debug() const {
  return std::visit(Overloaded{
                        [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
                        [](const NoneTokenError&) { return fmt::format("NoneTokenError"); },
                        [](const NoneMFACodeError&) { return fmt::format("NoneMFACodeError"); },
                        [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
                    },
                    v_);
}

bool TokenErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> TokenErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// "excute" is deliberate: it is the text this error has always shown.
std::string SpaceNodeStateErrors::display() const {
  return std::visit(
      Overloaded{
          [](const GetGroupRootsError&) { return fmt::format("get group roots error"); },
          [](const DiscoverOrphansError&) { return fmt::format("discover orphans error"); },
          [](const MoveNodeError& v) { return fmt::format("move node error message {}", quote(v.message)); },
          [](const QueryError& v) { return fmt::format("excute query error {}", v.inner); },
          [](const RowMappingError& v) { return fmt::format("row mapping error {}", v.inner); },
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

std::string SpaceNodeStateErrors::debug() const {
  return std::visit(
      Overloaded{
          [](const GetGroupRootsError&) { return fmt::format("GetGroupRootsError"); },
          [](const DiscoverOrphansError&) { return fmt::format("DiscoverOrphansError"); },
          [](const MoveNodeError& v) { return fmt::format("MoveNodeError {{ message: {} }}", quote(v.message)); },
          [](const QueryError& v) { return debug_wrapped("QueryError", v.inner); },
          [](const RowMappingError& v) { return debug_wrapped("RowMappingError", v.inner); },
          [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
          [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
      },
      v_);
}

bool SpaceNodeStateErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> SpaceNodeStateErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

std::string AdditionalData::debug() const {
  return fmt::format("AdditionalData {{ space_path: {}, skey: {}, okey: {} }}", quote(space_path),
                     debug_optional_text(skey), debug_optional_text(okey));
}

std::string TreeErrors::display() const {
  return std::visit(
      Overloaded{
          [](const AddTreeEntryError& v) {
            return fmt::format("add tree entry error error error message {}", quote(v.message));
          },
          [](const LoadFromFilesystemError& v) {
            return fmt::format("load from filesystem error message {}", quote(v.message));
          },
          [](const CompareError& v) {
            return fmt::format("compare error message {} code {} additional_data {}", debug_optional_text(v.message),
                               debug_optional_text(v.code), debug_optional_record(v.additional_data));
          },
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const IOError& v) { return fmt::format("io error {}", v.inner); },
          [](const UnexpectedNone& v) { return fmt::format("unexpected none message {}", quote(v.message)); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

std::string TreeErrors::debug() const {
  return std::visit(
      Overloaded{
          [](const AddTreeEntryError& v) {
            return fmt::format("AddTreeEntryError {{ message: {} }}", quote(v.message));
          },
          [](const LoadFromFilesystemError& v) {
            return fmt::format("LoadFromFilesystemError {{ message: {} }}", quote(v.message));
          },
          [](const CompareError& v) {
            return fmt::format("CompareError {{ message: {}, code: {}, additional_data: {} }}",
                               debug_optional_text(v.message), debug_optional_text(v.code),
                               debug_optional_record(v.additional_data));
          },
          [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
          [](const IOError& v) { return debug_wrapped("IOError", v.inner); },
          [](const UnexpectedNone& v) { return fmt::format("UnexpectedNone {{ message: {} }}", quote(v.message)); },
          [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
      },
      v_);
}

bool TreeErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> TreeErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

}  // namespace tarvik::errors
