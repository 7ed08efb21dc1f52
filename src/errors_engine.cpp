// Renderings of the enumerations above the local stores: change flags, sync
// state, transfer queue, executor, spaces and groups mirror, sync pass,
// start-up step and conflict resolution.
#include "errors.hpp"

namespace tarvik::errors {

namespace {

using detail::CauseChain;
using detail::debug_wrapped;
using detail::HasInner;
using detail::Overloaded;
using util::debug_optional_text;
using util::quote;

}  // namespace

// The alternative held in v_ picks the lambda by its type, so the order of the lambdas has no
// effect. Three alternatives put the inner error's "{}" form after a fixed label, which makes
// nested failures read from the outside in: a DateTimeParseError whose inner error prints as X
// gives "date time parse error X". MutexLockError and LimitRangeError have only their label.
std::string ChangeStateErrors::display() const {
  // std::visit needs one return type from all lambdas. That is why even the texts without a
  // placeholder go through fmt::format: a bare literal would make its lambda return const char*
  // instead of std::string, and the visit would no longer compile. A new alternative needs its own
  // lambda here and in debug() for the same call to compile.
  return std::visit(
      Overloaded{
          [](const MutexLockError&) { return fmt::format("mutex lock error"); },
          [](const LimitRangeError&) { return fmt::format("defined limit time range error"); },
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const ClientError& v) { return fmt::format("api client error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

// The names are typed by hand and do not follow the struct names, so renaming an alternative means
// changing its literal here too. They also differ from the display labels: LimitRangeError is
// "LimitRangeError" here but "defined limit time range error" in display().
std::string ChangeStateErrors::debug() const {
  return std::visit(Overloaded{
                        [](const MutexLockError&) { return fmt::format("MutexLockError"); },
                        [](const LimitRangeError&) { return fmt::format("LimitRangeError"); },
                        [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
                        [](const ClientError& v) { return debug_wrapped("ClientError", v.inner); },
                        [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
                    },
                    v_);
}

// The answer depends on which alternative is held, not on the enumeration: MutexLockError and
// LimitRangeError wrap nothing, while the other three carry an inner error.
bool ChangeStateErrors::has_cause() const { return std::visit(HasInner{}, v_); }
// Has to stay in step with has_cause(): both visit the same v_, and an alternative that one treats
// as having a cause must be treated so by the other. CauseChain has to return the same vector type
// for all alternatives, including those with nothing to list, since std::visit accepts no mixture.
std::vector<std::string> ChangeStateErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// Labels pile up as errors are wrapped. If the inner error of ChangeStateError is a
// ChangeStateErrors holding LimitRangeError, the inner text is "defined limit time range error"
// and the whole reads "change state error defined limit time range error".
std::string SyncStateErrors::display() const {
  return std::visit(Overloaded{
                        [](const ChangeStateError& v) { return fmt::format("change state error {}", v.inner); },
                        [](const MutexLockError&) { return fmt::format("mutex lock error"); },
                        [](const ServiceStatusError& v) { return fmt::format("service status error {}", v.inner); },
                    },
                    v_);
}

// Wrapped errors go to debug_wrapped as objects, not as finished display texts, so the debug form
// can nest by variant name. MutexLockError has no inner error to hand over and gives its bare
// name.
std::string SyncStateErrors::debug() const {
  return std::visit(Overloaded{
                        [](const ChangeStateError& v) { return debug_wrapped("ChangeStateError", v.inner); },
                        [](const MutexLockError&) { return fmt::format("MutexLockError"); },
                        [](const ServiceStatusError& v) { return debug_wrapped("ServiceStatusError", v.inner); },
                    },
                    v_);
}

// MutexLockError is the one alternative here that wraps no other error.
bool SyncStateErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> SyncStateErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// All four alternatives wrap an error, so the label only tells which layer failed and the detail
// comes from the inner text. fmt ignores surplus arguments: dropping a "{}" from one of these
// literals would still compile, and the inner text would silently vanish from the message.
std::string QueueErrors::display() const {
  return std::visit(
      Overloaded{
          [](const ClientError& v) { return fmt::format("api client error {}", v.inner); },
          [](const SpaceNodeStateError& v) { return fmt::format("space node state error {}", v.inner); },
          [](const SyncStateError& v) { return fmt::format("sync state error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

// Must list the same alternatives as display(). Each visit is checked against the variant
// separately, so adding an alternative breaks the build in both places until both have a lambda
// for it.
std::string QueueErrors::debug() const {
  return std::visit(Overloaded{
                        [](const ClientError& v) { return debug_wrapped("ClientError", v.inner); },
                        [](const SpaceNodeStateError& v) { return debug_wrapped("SpaceNodeStateError", v.inner); },
                        [](const SyncStateError& v) { return debug_wrapped("SyncStateError", v.inner); },
                        [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
                    },
                    v_);
}

bool QueueErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> QueueErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// Unlike the enumerations around it, this is a plain pair of an error and an optional rpath, so
// there is nothing to visit. The error is rendered through its own debug(), which keeps the whole
// line in debug form.
std::string QueueErrorWrapped::debug() const {
  // The doubled braces are fmt's escape for literal ones. Without an rpath the text ends in
  // "rpath: None }", so a missing value stays distinct from an empty one.
  return fmt::format("QueueErrorWrapped {{ inner: {}, rpath: {} }}", inner.debug(), debug_optional_text(rpath));
}

// Three kinds of alternative meet here: those that wrap an error and print it after a label, those
// that carry just a message and print it quoted, and RemoveLocal, which prints its path before its
// error. For a path a/b and an inner text X, the last gives "removing file / folder: a/b - X",
// with the path unquoted.
std::string OperatorErrors::display() const {
  return std::visit(
      Overloaded{
          [](const ClientError& v) { return fmt::format("api client error {}", v.inner); },
          [](const SpaceNodeStateError& v) { return fmt::format("space node state error {}", v.inner); },
          [](const UnexpectedNone& v) { return fmt::format("unexpected none message {}", quote(v.message)); },
          [](const IOError& v) { return fmt::format("io error {}", v.inner); },
          [](const CreateTarvikDirError& v) {
            // Quoting marks where the message starts and ends, so an empty message still shows up
            // as a pair of quotes instead of leaving the line cut short.
            return fmt::format("create tarvik dir error message {}", quote(v.message));
          },
          [](const CreateLocalDirError& v) {
            return fmt::format("create local dir error message {}", quote(v.message));
          },
          [](const RunError& v) { return fmt::format("run error message {}", quote(v.message)); },
          [](const TreeError& v) { return fmt::format("tree error {}", v.inner); },
          [](const QueueError& v) { return fmt::format("queue error {}", v.inner); },
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const SyncStateError& v) { return fmt::format("sync state error {}", v.inner); },
          [](const CommonError& v) { return fmt::format("common error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
          [](const RemoveLocal& v) { return fmt::format("removing file / folder: {} - {}", v.path, v.inner); },
      },
      v_);
}

// Message-only alternatives are written out as records with named fields, while wrapping ones go
// through debug_wrapped. RemoveLocal wraps an error but is written as a record as well, because it
// has a second field to show.
std::string OperatorErrors::debug() const {
  return std::visit(
      Overloaded{
          [](const ClientError& v) { return debug_wrapped("ClientError", v.inner); },
          [](const SpaceNodeStateError& v) { return debug_wrapped("SpaceNodeStateError", v.inner); },
          [](const UnexpectedNone& v) { return fmt::format("UnexpectedNone {{ message: {} }}", quote(v.message)); },
          [](const IOError& v) { return debug_wrapped("IOError", v.inner); },
          [](const CreateTarvikDirError& v) {
            // The outer doubled braces print as single ones and the middle "{}" takes the quoted
            // message, giving CreateTarvikDirError { message: ... }.
            return fmt::format("CreateTarvikDirError {{ message: {} }}", quote(v.message));
          },
          [](const CreateLocalDirError& v) {
            return fmt::format("CreateLocalDirError {{ message: {} }}", quote(v.message));
          },
          [](const RunError& v) { return fmt::format("RunError {{ message: {} }}", quote(v.message)); },
          [](const TreeError& v) { return debug_wrapped("TreeError", v.inner); },
          [](const QueueError& v) { return debug_wrapped("QueueError", v.inner); },
          [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
          [](const SyncStateError& v) { return debug_wrapped("SyncStateError", v.inner); },
          [](const CommonError& v) { return debug_wrapped("CommonError", v.inner); },
          [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
          [](const RemoveLocal& v) {
            // Here inner comes before path, the reverse of the display text, and the path is
            // quoted. The explicit debug() call matters: passing v.inner itself to "{}" would put
            // its display text inside a debug form.
            return fmt::format("RemoveLocal {{ inner: {}, path: {} }}", v.inner.debug(), quote(v.path));
          },
      },
      v_);
}

// RemoveLocal holds its file-system error as data, not as a cause.
bool OperatorErrors::has_cause() const {
  // For RemoveLocal the lambda taking exactly that type wins over a generic call operator, since
  // overload resolution prefers a non-template function when both match equally well. The other
  // alternatives fall through to HasInner. Without the lambda, RemoveLocal would be judged like
  // them although its inner member is meant as data.
  return std::visit(Overloaded{[](const RemoveLocal&) { return false; }, HasInner{}}, v_);
}

// Makes the same exception as has_cause(). Changing one without the other would let RemoveLocal
// deny having a cause and still list texts, or claim one and list none.
std::vector<std::string> OperatorErrors::cause_texts() const {
  // The empty vector is spelled out with its type because a lambda cannot deduce a return type
  // from bare braces, and std::visit needs the type CauseChain returns.
  return std::visit(Overloaded{[](const RemoveLocal&) { return std::vector<std::string>{}; }, CauseChain{}}, v_);
}

// All seven alternatives wrap an error. DBError and SQLError keep separate labels, "database
// error" and "sql error", so the two stay distinguishable in the text. The label for SQLError
// differs from the one SyncErrors uses, so a search through messages has to cover both.
std::string SyncSpacesGroupsErrors::display() const {
  return std::visit(
      Overloaded{
          [](const ClientError& v) { return fmt::format("api client error {}", v.inner); },
          [](const DBError& v) { return fmt::format("database error {}", v.inner); },
          [](const SQLError& v) { return fmt::format("sql error {}", v.inner); },
          [](const ChangeStateError& v) { return fmt::format("change state error {}", v.inner); },
          [](const SyncStateError& v) { return fmt::format("sync state error {}", v.inner); },
          [](const TokenError& v) { return fmt::format("get token error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

// The name passed to debug_wrapped is the struct name, not the display label: TokenError is shown
// as "get token error" to a user but appears as TokenError here.
std::string SyncSpacesGroupsErrors::debug() const {
  return std::visit(Overloaded{
                        [](const ClientError& v) { return debug_wrapped("ClientError", v.inner); },
                        [](const DBError& v) { return debug_wrapped("DBError", v.inner); },
                        [](const SQLError& v) { return debug_wrapped("SQLError", v.inner); },
                        [](const ChangeStateError& v) { return debug_wrapped("ChangeStateError", v.inner); },
                        [](const SyncStateError& v) { return debug_wrapped("SyncStateError", v.inner); },
                        [](const TokenError& v) { return debug_wrapped("TokenError", v.inner); },
                        [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
                    },
                    v_);
}

// No alternative of this enumeration stands without an inner error, so there is no exception to
// make as OperatorErrors does for RemoveLocal.
bool SyncSpacesGroupsErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> SyncSpacesGroupsErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// The label of SQLError names the database library.
std::string SyncErrors::display() const {
  // Several labels, such as "api client error" and "tree error", also occur in other enumerations,
  // so a label alone does not tell which layer produced it. The same failure can also arrive by
  // two routes: directly as "change state error X", or as "sync state error change state error X"
  // when it was first wrapped in a SyncStateErrors.
  return std::visit(
      Overloaded{
          [](const TokenError& v) { return fmt::format("get token error {}", v.inner); },
          [](const IOError& v) { return fmt::format("io error {}", v.inner); },
          [](const ClientError& v) { return fmt::format("api client error {}", v.inner); },
          [](const SyncSpacesGroupsError& v) { return fmt::format("sync spaces and groups error {}", v.inner); },
          [](const DBError& v) { return fmt::format("database error {}", v.inner); },
          [](const SQLError& v) { return fmt::format("sqlite error {}", v.inner); },
          [](const SyncGroupNamesError& v) {
            // SyncGroupNamesError is the one alternative here without an inner error; it carries a
            // message and an optional code. The code is printed even when absent, so the text then
            // ends in "code None".
            return fmt::format("sync group names error message {} code {}", quote(v.message),
                               debug_optional_text(v.code));
          },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
          [](const SpaceNodeStateError& v) { return fmt::format("space node state error {}", v.inner); },
          [](const TreeError& v) { return fmt::format("tree error {}", v.inner); },
          [](const OperatorError& v) { return fmt::format("operator error {}", v.inner); },
          [](const RelativePathError& v) { return fmt::format("get relative path error {}", v.inner); },
          [](const DateTimeParseError& v) { return fmt::format("date time parse error {}", v.inner); },
          [](const ChangeStateError& v) { return fmt::format("change state error {}", v.inner); },
          [](const CommonError& v) { return fmt::format("common error {}", v.inner); },
          [](const SyncStateError& v) { return fmt::format("sync state error {}", v.inner); },
          [](const ServiceStatusError& v) { return fmt::format("service status error {}", v.inner); },
      },
      v_);
}

// Follows the order of display() lambda for lambda, which makes it easy to compare the two by eye;
// the compiler checks that each alternative is covered, not that its name is the right one.
std::string SyncErrors::debug() const {
  return std::visit(
      Overloaded{
          [](const TokenError& v) { return debug_wrapped("TokenError", v.inner); },
          [](const IOError& v) { return debug_wrapped("IOError", v.inner); },
          [](const ClientError& v) { return debug_wrapped("ClientError", v.inner); },
          [](const SyncSpacesGroupsError& v) { return debug_wrapped("SyncSpacesGroupsError", v.inner); },
          [](const DBError& v) { return debug_wrapped("DBError", v.inner); },
          [](const SQLError& v) { return debug_wrapped("SQLError", v.inner); },
          [](const SyncGroupNamesError& v) {
            // Written by hand because there are two fields and no inner error for debug_wrapped to
            // take. Both values use the same helpers as display(), so message and code look alike
            // in the two forms.
            return fmt::format("SyncGroupNamesError {{ message: {}, code: {} }}", quote(v.message),
                               debug_optional_text(v.code));
          },
          [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
          [](const SpaceNodeStateError& v) { return debug_wrapped("SpaceNodeStateError", v.inner); },
          [](const TreeError& v) { return debug_wrapped("TreeError", v.inner); },
          [](const OperatorError& v) { return debug_wrapped("OperatorError", v.inner); },
          [](const RelativePathError& v) { return debug_wrapped("RelativePathError", v.inner); },
          [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
          [](const ChangeStateError& v) { return debug_wrapped("ChangeStateError", v.inner); },
          [](const CommonError& v) { return debug_wrapped("CommonError", v.inner); },
          [](const SyncStateError& v) { return debug_wrapped("SyncStateError", v.inner); },
          [](const ServiceStatusError& v) { return debug_wrapped("ServiceStatusError", v.inner); },
      },
      v_);
}

// SyncGroupNamesError has no wrapped error to report; its message and code reach the reader
// through display() and debug() instead.
bool SyncErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> SyncErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// All eight alternatives wrap an error. ServiceStatusError and SyncStateError also exist in
// SyncErrors under the same labels but belong to a different variant there, so code that branches
// on the alternative has to name the right enumeration.
std::string SyncServiceErrors::display() const {
  return std::visit(
      Overloaded{
          [](const DBError& v) { return fmt::format("database error {}", v.inner); },
          [](const QueryError& v) { return fmt::format("excute query error {}", v.inner); },
          [](const ChangeStateError& v) { return fmt::format("change state error {}", v.inner); },
          [](const SyncStateError& v) { return fmt::format("sync state error {}", v.inner); },
          [](const TokenError& v) { return fmt::format("get token error {}", v.inner); },
          [](const SendSyncNowError& v) { return fmt::format("send sync now signal error {}", v.inner); },
          [](const ServiceStatusError& v) { return fmt::format("service status error {}", v.inner); },
          [](const OtherError& v) { return fmt::format("other error {}", v.inner); },
      },
      v_);
}

// The literals must match the structs by hand: swapping two names, say DBError and QueryError,
// would still compile and would mislabel the log line.
std::string SyncServiceErrors::debug() const {
  return std::visit(Overloaded{
                        [](const DBError& v) { return debug_wrapped("DBError", v.inner); },
                        [](const QueryError& v) { return debug_wrapped("QueryError", v.inner); },
                        [](const ChangeStateError& v) { return debug_wrapped("ChangeStateError", v.inner); },
                        [](const SyncStateError& v) { return debug_wrapped("SyncStateError", v.inner); },
                        [](const TokenError& v) { return debug_wrapped("TokenError", v.inner); },
                        [](const SendSyncNowError& v) { return debug_wrapped("SendSyncNowError", v.inner); },
                        [](const ServiceStatusError& v) { return debug_wrapped("ServiceStatusError", v.inner); },
                        [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
                    },
                    v_);
}

bool SyncServiceErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> SyncServiceErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// There is no display() beside this one: the conflict enumerations have a debug form only, so they
// are formatted with "{:?}" and a "{}" placeholder does not accept them. Three of the four
// alternatives carry no data and give just their name.
std::string ConflictNodeErrors::debug() const {
  return std::visit(Overloaded{
                        [](const DateTimeParseError& v) { return debug_wrapped("DateTimeParseError", v.inner); },
                        [](const InvalidNodeTypeError&) { return fmt::format("InvalidNodeTypeError"); },
                        [](const InvalidNodeSizeError&) { return fmt::format("InvalidNodeSizeError"); },
                        [](const MissingNodeError&) { return fmt::format("MissingNodeError"); },
                    },
                    v_);
}

// DateTimeParseError is the one alternative here with an error underneath; the three others are
// themselves the end of the chain.
bool ConflictNodeErrors::has_cause() const { return std::visit(HasInner{}, v_); }
std::vector<std::string> ConflictNodeErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

// Debug form only, as for ConflictNodeErrors. MissingLocalError and NotNewFileError say all they
// have in their name, while the six others show the wrapped error as well.
std::string ConflictResolverErrors::debug() const {
  return std::visit(Overloaded{
                        [](const MissingLocalError&) { return fmt::format("MissingLocalError"); },
                        [](const DBError& v) { return debug_wrapped("DBError", v.inner); },
                        [](const CommonError& v) { return debug_wrapped("CommonError", v.inner); },
                        [](const IOError& v) { return debug_wrapped("IOError", v.inner); },
                        [](const NotNewFileError&) { return fmt::format("NotNewFileError"); },
                        [](const SpaceNodeStateError& v) { return debug_wrapped("SpaceNodeStateError", v.inner); },
                        [](const TypeError& v) { return debug_wrapped("TypeError", v.inner); },
                        [](const OtherError& v) { return debug_wrapped("OtherError", v.inner); },
                    },
                    v_);
}

bool ConflictResolverErrors::has_cause() const { return std::visit(HasInner{}, v_); }
// The result does not depend on this enumeration having a display text: the chain lists what lies
// beneath the held alternative, not the alternative itself.
std::vector<std::string> ConflictResolverErrors::cause_texts() const { return std::visit(CauseChain{}, v_); }

}  // namespace tarvik::errors
