// The Python classes of the expression model and the argument conversions
// that other classes (table builders) share.
#pragma once

#include <vector>

#include "core/expression_helpers.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

using ExpressionClass = Wrapper<Expression>;
using ConditionClass = Wrapper<Condition>;
using WhenBuilderClass = Wrapper<WhenBuilder>;
using ThenBuilderClass = Wrapper<ThenBuilder>;
using ChainedWhenBuilderClass = Wrapper<ChainedWhenBuilder>;

// An Expression argument (TypeError for anything else).
Expression extract_expression(PyObject* o);
// A sequence (not a str) of Expression objects.
std::vector<Expression> extract_expression_list(PyObject* o);
// A Condition object, or an Expression converted to a condition; anything
// else raises TypeError "when() requires a Condition or boolean Expression".
Condition extract_when_condition(PyObject* o);

inline PyObject* new_expression(Expression e) { return ExpressionClass::create(std::move(e)); }

void add_expression_classes(PyObject* module);    // Expression, Condition
void add_rule_builder_classes(PyObject* module);  // WhenBuilder, ThenBuilder, ChainedWhenBuilder
extern PyMethodDef kExpressionFunctions[];

}  // namespace quelt::py
