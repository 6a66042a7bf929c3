/*
 * Turns the driver's flattened operations into calls on a JSON writer (JsonSink::token) and writes
 * generic node kinds as an object whose "type" key is followed by the kind's own members. JsonSink
 * and DirectJson record only the first failure of a generic kind's writer.
 */
#include "core/tree_json.hpp"

#include "core/node.hpp"

namespace quelt::tree {

Status write_generic(json::Writer& w, const GenericSpec& generic) {
    const GenericNodeSpec& spec = generic.get();
    w.begin_object();
    w.key("type");
    w.string(spec.kind_name());
    // The object is closed even when the kind's own writer fails, so the writer's nesting stays
    // balanced and the error is only reported.
    Status written = spec.write_members(w);
    w.end_object();
    return written;
}

void DirectJson::generic(const GenericSpec& spec) {
    Status written = write_generic(w_, spec);
    // A status that already holds an error is left alone, so later failures never replace the
    // first.
    if (!written && status_) status_ = std::move(written);
}

void JsonSink::token(const Op& op) {
    using K = Op::Kind;
    switch (op.kind) {
        case K::BeginObject: w_.begin_object(); break;
        case K::EndObject: w_.end_object(); break;
        case K::BeginArray: w_.begin_array(); break;
        case K::EndArray: w_.end_array(); break;
        case K::Key: w_.key(op.str()); break;
        case K::String: w_.string(op.str()); break;
        case K::Name: w_.name(*static_cast<const SharedString*>(op.ptr)); break;
        case K::Bool: w_.boolean(op.boolean); break;
        case K::Int: w_.number(op.i); break;
        case K::UInt: w_.number(op.u); break;
        case K::Float: w_.number(op.d); break;
        case K::Null: w_.null(); break;
        case K::Date: w_.string(to_iso_text(*static_cast<const Date*>(op.ptr))); break;
        case K::DateTime: w_.string(to_iso_text(*static_cast<const DateTime*>(op.ptr))); break;
        case K::Json: w_.value(json::Value(*static_cast<const json::Object*>(op.ptr))); break;
        case K::Ref: static_cast<const ValueNodeRef*>(op.ptr)->write_json(w_); break;
        case K::Generic: {
            Status written = write_generic(w_, *static_cast<const GenericSpec*>(op.ptr));
            if (!written && status_) status_ = std::move(written);
            break;
        }
        // drive() expands these itself and never passes them to token; listing them keeps the
        // switch covering every kind.
        case K::Expression:
        case K::Condition: break;  // expanded by the driver
    }
}

}  // namespace quelt::tree
