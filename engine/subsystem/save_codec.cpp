#include "engine/subsystem/save_codec.h"

#include <string>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

using script::Variant;
using script::VariantKind;
using utils::RecordReader;
using utils::RecordWriter;

namespace {
constexpr uint32_t kVariantKinds = 8;
}  // namespace

uint64_t encoded_variant_size(const Variant& value) {
    RecordWriter sizer = RecordWriter::measuring();
    write_variant(sizer, value);
    return sizer.size();
}

void write_variant(RecordWriter& out, const Variant& value) {
    out.variant_tag(static_cast<uint32_t>(value.kind()));
    switch (value.kind()) {
        case VariantKind::Nil:
        case VariantKind::True:
            return;
        case VariantKind::Int:
            out.i32(value.int_unchecked());
            return;
        case VariantKind::Float:
            out.f32(value.float_unchecked());
            return;
        case VariantKind::String:
            out.string(*value.as_text());
            return;
        case VariantKind::ConstString:
            out.string(*value.as_text());
            out.u32(*value.const_id());
            return;
        case VariantKind::Table: {
            const script::Table& table = *value.as_table();
            if (!out.enter()) return;
            out.count(table.table.size());
            for (const auto& [key, element] : table.table) {
                out.i32(key);
                write_variant(out, element);
                if (!out.ok()) break;
            }
            out.u32(table.count);
            out.u32(table.next_index);
            out.leave();
            return;
        }
        case VariantKind::SavedStackInfo: {
            const script::SavedStackInfo& frame = *value.as_frame();
            out.u64(frame.stack_base);
            out.u64(frame.stack_pos);
            out.u64(frame.return_addr);
            out.u64(frame.args);
            return;
        }
    }
}

void write_variants(RecordWriter& out, std::span<const Variant> values) {
    out.count(values.size());
    for (const auto& v : values) write_variant(out, v);
}

Variant read_variant(RecordReader& in) {
    auto kind = static_cast<VariantKind>(in.variant_tag(kVariantKinds, "Variant"));
    if (!in.ok()) return Variant();
    switch (kind) {
        case VariantKind::Nil:
            return Variant();
        case VariantKind::True:
            return Variant::make_true();
        case VariantKind::Int:
            return Variant::from_int(in.i32());
        case VariantKind::Float:
            return Variant::from_float(in.f32());
        case VariantKind::String: {
            std::string text = in.string();
            return in.ok() ? Variant::from_string(std::move(text)) : Variant();
        }
        case VariantKind::ConstString: {
            std::string text = in.string();
            uint32_t id = in.u32();
            return in.ok() ? Variant::from_const_string(std::move(text), id) : Variant();
        }
        case VariantKind::Table: {
            if (!in.enter()) return Variant();
            // Each entry is at least a key and a tag.
            uint64_t n = in.count(4 + kMinEncodedVariantBytes);
            script::Table table;
            table.table.reserve(static_cast<size_t>(RecordReader::reserve_hint(n, sizeof(std::pair<int32_t, Variant>))));
            for (uint64_t i = 0; i < n && in.ok(); ++i) {
                int32_t key = in.i32();
                Variant element = read_variant(in);
                if (!in.ok()) break;
                table.table.insert_or_assign(key, std::move(element));
            }
            table.count = in.u32();
            table.next_index = in.u32();
            in.leave();
            return in.ok() ? Variant::from_table(std::move(table)) : Variant();
        }
        case VariantKind::SavedStackInfo: {
            script::SavedStackInfo frame{};
            frame.stack_base = in.u64();
            frame.stack_pos = in.u64();
            frame.return_addr = in.u64();
            frame.args = in.u64();
            return in.ok() ? Variant::from_frame(frame) : Variant();
        }
    }
    return Variant();
}

std::vector<Variant> read_variants(RecordReader& in) {
    uint64_t n = in.count(kMinEncodedVariantBytes);
    std::vector<Variant> out;
    out.reserve(static_cast<size_t>(RecordReader::reserve_hint(n, sizeof(Variant))));
    for (uint64_t i = 0; i < n && in.ok(); ++i) {
        Variant v = read_variant(in);
        if (!in.ok()) break;
        out.push_back(std::move(v));
    }
    if (!in.ok()) out.clear();
    return out;
}

}  // namespace lumo::subsystem
