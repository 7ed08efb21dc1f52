// Errors of the service client.
//
// `ApiErrors` is the error of every operation of the service client: a request
// that was not sent or not answered in time, a missing token, a body that was
// not readable, and one variant per service operation that the service
// refused, carrying the HTTP status or the service's own error code.
// `NewFileErrInfo` and `NewFileVersionErrInfo` add the details of a failed file
// creation. Higher layers wrap `ApiErrors` in their `ClientError` variants
// (errors.hpp). The shape shared by all enumerations is described in
// errors_enum.hpp.
//
// All types are plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors_enum.hpp"
#include "util/date_time_parse_error.hpp"
#include "util/elapsed_error.hpp"
#include "util/from_utf8_error.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"
#include "util/json_error.hpp"
#include "util/transport_error.hpp"

namespace tarvik::client {

// Details of a failed file creation. `code` is the HTTP status as three digits,
// a blank and its reason phrase ("404 Not Found"). Shown only in debug form.
struct NewFileErrInfo {
  std::string code;
  std::string space_id;
  std::string parent_id;
  std::string file_path;
  std::string debug() const;
};

// Details of a failed new file version; `code` as in NewFileErrInfo.
struct NewFileVersionErrInfo {
  std::string code;
  std::string space_id;
  std::string node_id;
  std::string file_path;
  std::string debug() const;
};

// The variants of ApiErrors.
//
// Field kinds: a status is an optional HTTP status; a code is an optional text
// holding the service's own error code, the HTTP status as three digits or a
// code the client sets itself. Which operation raises which variant, and what
// its fields hold, is documented at the operation.
struct ApiErrorsVariants {
  using Status = std::optional<std::uint16_t>;
  using Code = std::optional<std::string>;
  using Text = std::optional<std::string>;
  using Field = errors::Field;
  using VariantText = errors::VariantText;
  using Fields = std::vector<Field>;

  struct Elapsed {
    util::ElapsedError inner;
    static constexpr VariantText text{"Elapsed", "Elapsed: {}"};
  };
  // The time limit of a response body.
  struct StreamElapsed {
    util::ElapsedError inner;
    static constexpr VariantText text{"StreamElapsed", "Stream Elapsed: {}", errors::Made::Explicitly};
  };
  struct NoneTokenError {
    static constexpr VariantText text{"NoneTokenError", "token is none"};
  };
  // "json error" names the JSON reader.
  struct JsonError {
    util::JsonError inner;
    static constexpr VariantText text{"JsonError", "json error: {}"};
  };
  struct LoginError {
    Status status_code = std::nullopt;
    static constexpr VariantText text{"LoginError", "login failed (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  // `rpath` is not shown in the display text.
  struct BulkGetNodeTreesError {
    Code status_code = std::nullopt;
    Text message = std::nullopt;
    Text rpath = std::nullopt;
    static constexpr VariantText text{"BulkGetNodeTreesError",
                                      "bulk get node trees error (status_code {}, message {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)},
              {"message", errors::debug_field(message)},
              {"rpath", errors::debug_field(rpath)}};
    }
  };
  struct BulkGetSpaceGroupsLastUpdateError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
    static constexpr VariantText text{"BulkGetSpaceGroupsLastUpdateError",
                                      "bulk get space groups last update error (status_code {}, message {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)}, {"message", errors::debug_field(message)}};
    }
  };
  struct GroupsError {
    Status status_code = std::nullopt;
    static constexpr VariantText text{"GroupsError", "get groups error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  struct SpacesError {
    Status status_code = std::nullopt;
    static constexpr VariantText text{"SpacesError", "get spaces error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  struct DeleteNodeError {
    Status status_code = std::nullopt;
    static constexpr VariantText text{"DeleteNodeError", "delete node error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  struct NewFolderError {
    Code status_code = std::nullopt;
    static constexpr VariantText text{"NewFolderError", "new folder error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  // `max_size` is not shown in the display text.
  struct InitiateUploadError {
    Code status_code = std::nullopt;
    Text max_size = std::nullopt;
    static constexpr VariantText text{"InitiateUploadError", "initiate upload error (status_code {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)}, {"max_size", errors::debug_field(max_size)}};
    }
  };
  struct RenameNodeError {
    Code status_code = std::nullopt;
    static constexpr VariantText text{"RenameNodeError", "rename node error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  struct RekeyError {
    Status status_code = std::nullopt;
    static constexpr VariantText text{"RekeyError", "rekey error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  struct SubmitMFACodeError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
    static constexpr VariantText text{"SubmitMFACodeError", "submit mfa code error (status_code {}, message {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)}, {"message", errors::debug_field(message)}};
    }
  };
  struct DownloadNodeError {
    Code status_code = std::nullopt;
    Text message = std::nullopt;
    static constexpr VariantText text{"DownloadNodeError", "download node error (status_code {}, message {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)}, {"message", errors::debug_field(message)}};
    }
  };
  struct UploadDataError {
    Code status_code = std::nullopt;
    static constexpr VariantText text{"UploadDataError", "upload data error (status_code {})"};
    Fields fields() const { return {{"status_code", errors::debug_field(status_code)}}; }
  };
  struct NewFileError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
    std::optional<NewFileErrInfo> error_info = std::nullopt;
    static constexpr VariantText text{"NewFileError",
                                      "new file error (status_code {}, message {}, error_info {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)},
              {"message", errors::debug_field(message)},
              {"error_info", errors::debug_field(error_info)}};
    }
  };
  struct NewFileVersionError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
    std::optional<NewFileVersionErrInfo> error_info = std::nullopt;
    static constexpr VariantText text{"NewFileVersionError",
                                      "new file version error (status_code {}, message {}, error_info {})"};
    Fields fields() const {
      return {{"status_code", errors::debug_field(status_code)},
              {"message", errors::debug_field(message)},
              {"error_info", errors::debug_field(error_info)}};
    }
  };
  // "curl" names the HTTP client library.
  struct TransportError {
    util::TransportError inner;
    static constexpr VariantText text{"TransportError", "curl client error {}"};
  };
  struct IOError {
    util::IoError inner;
    static constexpr VariantText text{"IOError", "io error {}"};
  };
  struct DateTimeParseError {
    util::DateTimeParseError inner;
    static constexpr VariantText text{"DateTimeParseError", "date time parse error {}"};
  };
  struct FromUtf8Error {
    util::FromUtf8Error inner;
    static constexpr VariantText text{"FromUtf8Error", "string from byte error {}"};
  };
  struct OtherError {
    util::GeneralError inner;
    static constexpr VariantText text{"OtherError", "other error {}"};
  };

  using Variant = std::variant<Elapsed, StreamElapsed, NoneTokenError, JsonError, LoginError,
                               BulkGetNodeTreesError, BulkGetSpaceGroupsLastUpdateError, GroupsError,
                               SpacesError, DeleteNodeError, NewFolderError, InitiateUploadError,
                               RenameNodeError, RekeyError, SubmitMFACodeError, DownloadNodeError,
                               UploadDataError, NewFileError, NewFileVersionError, TransportError,
                               IOError, DateTimeParseError, FromUtf8Error, OtherError>;
};

// The error of every service-client operation. Made implicitly from
// util::ElapsedError (as `Elapsed`, the time limit of a request; the time
// limit of a response body is built explicitly as `StreamElapsed`),
// util::JsonError, util::TransportError, util::IoError,
// util::DateTimeParseError, util::FromUtf8Error and util::GeneralError.
class ApiErrors : public errors::ErrorEnum<ApiErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;
};

}  // namespace tarvik::client
