/*
 * Keeps a per-thread chain of nested scopes: construction makes the new one current, destruction
 * puts back its outer one.
 */
#include "platform/lookupscope.h"

namespace platform {

namespace {

thread_local LookupScope* current = nullptr;

}  // namespace

LookupScope::LookupScope() : outer_(current) { current = this; }

LookupScope::~LookupScope() { current = outer_; }

LookupScope* LookupScope::Current() { return current; }

}  // namespace platform
