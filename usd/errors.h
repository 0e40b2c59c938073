// Errors of the USD library.
//
// Every error the library raises on purpose derives from usd::UsdError, which
// is a base::RuntimeError, so callers that let "errors of the USD library pass
// unchanged" need no special handling.
#pragma once

#include "base/errors.h"

namespace usd {

class UsdError : public base::RuntimeError { public: using base::RuntimeError::RuntimeError; };
// Malformed .usda text. what() is "<file>:<line>:<column>: <what was expected>".
class ParseError : public UsdError { public: using UsdError::UsdError; };
// Use of an invalid Prim or Attribute handle; the message names the path.
class InvalidObjectError : public UsdError { public: using UsdError::UsdError; };
// A name or value that cannot be authored (bad prim name, wrong value kind).
class AuthoringError : public UsdError { public: using UsdError::UsdError; };

}  // namespace usd
