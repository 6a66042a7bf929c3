// Reading loosely typed Python values as literal expressions: the values of
// rule-set builders and lit_value.
#pragma once

#include "core/expression.hpp"
#include "python/runtime/ref.hpp"

#include <optional>

namespace quelt::py {

// A value for then()/otherwise(): Expression, bool (NumPy's too), str, int
// within 64 bits, or anything float() accepts.  nullopt for anything else.
std::optional<Expression> rule_value(PyObject* o);

// lit_value(): datetime, date, bool, int within 64 bits, anything float()
// accepts, str.  nullopt for anything else.
std::optional<Expression> literal_value(PyObject* o);

Expression date_literal(PyObject* o);       // lit_date
Expression date_time_literal(PyObject* o);  // lit_datetime

}  // namespace quelt::py
