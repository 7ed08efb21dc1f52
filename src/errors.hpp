// The error enumerations of the system's components (all but the service
// client's `ApiErrors`, which lives in client/errors.hpp).
//
// Each component fails with its own enumeration; a higher layer wraps the
// lower layer's error in a variant of its own, so one value tells the whole
// way a failure took. Local state: `CommonErrors` (paths and folders),
// `DBErrors` (database files), `TokenErrors` (stored access token),
// `SpaceNodeStateErrors` (node state of a space), `TreeErrors` (trees and their
// comparison). Above them: `ChangeStateErrors` (change flags),
// `SyncStateErrors` (sync errors and conflicts), `QueueErrors` and
// `QueueErrorWrapped` (transfer queue), `OperatorErrors` (operation executor),
// `SyncSpacesGroupsErrors` (spaces and groups mirror), `SyncErrors` (one sync
// pass), `SyncServiceErrors` (start-up consistency step) and
// `ConflictResolverErrors` with `ConflictNodeErrors` (conflict resolution).
//
// Every enumeration is a struct of its variants and an ErrorEnum over it
// (errors_enum.hpp): each variant states its debug name and display text,
// and ErrorEnum renders them. A variant that wraps an error names it as its
// cause and is made implicitly from it, except where a comment says
// otherwise. `ConflictResolverErrors`, `ConflictNodeErrors` and the records
// (`AdditionalData`, `QueueErrorWrapped`) have no display text; fmt formats
// them with "{:?}" only.
//
// Each enumeration has a header of its own under errors/ (the service
// client's in client/errors.hpp), and a module includes only the ones it
// uses: a change to one enumeration then rebuilds only its users. This header
// gathers them all for code that handles every one of them (the tests of the
// texts).
//
// All types are plain values; any thread may use them.
#pragma once

#include "client/errors.hpp"
#include "errors/change_state.hpp"
#include "errors/common.hpp"
#include "errors/conflict.hpp"
#include "errors/db.hpp"
#include "errors/operator.hpp"
#include "errors/queue.hpp"
#include "errors/space_node_state.hpp"
#include "errors/sync.hpp"
#include "errors/sync_service.hpp"
#include "errors/sync_spaces_groups.hpp"
#include "errors/sync_state.hpp"
#include "errors/token.hpp"
#include "errors/tree.hpp"
