// String literals: the interpreter decodes each literal once per script and shares its text between the
// values it pushes; what a script sees must not change with that.
#include "engine/script/context.h"
#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::script {
namespace {

using tools::ScriptBuilder;

struct NoHooks : ExecHooks {
    void record_op(uint32_t, uint64_t, uint8_t, const std::string*) override {}
    Result<Variant> call_syscall(const std::string&, std::vector<Variant>) override { return Variant(); }
};

// Runs thread 0 of the parser's script to its end.
void run(const Parser& parser) {
    lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    Context ctx(parser.entry_point(), 0);
    NoHooks hooks;
    for (int i = 0; i < 1000; ++i) {
        ExecOutcome o = run_instructions(ctx, parser, hooks, false);
        ASSERT_NE(o.stop, ExecStop::Failed) << o.error.to_string();
        if (o.stop == ExecStop::Exit) return;
    }
    FAIL() << "the script did not end";
}

TEST(Literals, EveryPushOfALiteralGivesTheSameConstStringAndConcatenationsAreNewStrings) {
    ScriptBuilder b;
    b.globals(4, 0).entry("main");
    b.func("main", 0, 1);
    b.push_i8(0).pop_stack(0);
    b.label("loop");  // twice through the same literal
    b.push_stack(0).push_i8(2).set_l().jz("end");
    b.push_stack(0).push_string("日本語").pop_global_table(0);
    b.push_stack(0).push_i8(1).add().pop_stack(0);
    b.jmp("loop");
    b.label("end");
    b.push_i8(0).push_global_table(0).push_string("!").add().pop_global(1);
    b.push_i8(0).push_global_table(0).pop_global(2);
    b.ret();
    Parser parser = Parser::create(b.build(), b.nls()).release_value();
    run(parser);
    auto g = lock_globals();
    const Table* t = g->find(0)->as_table();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->find(0), nullptr);
    ASSERT_NE(t->find(1), nullptr);
    EXPECT_TRUE(t->find(0)->same_as(*t->find(1)));
    EXPECT_TRUE(t->find(0)->is_const_string());
    EXPECT_EQ(*t->find(0)->as_text(), "日本語");
    EXPECT_EQ(g->find(1)->debug(), "String(\"日本語!\")");
    // A copy held elsewhere keeps its text when the table's values go.
    Variant kept = *g->find(2);
    g->set(0, Variant());
    g->set(2, Variant());
    EXPECT_EQ(*kept.as_text(), "日本語");
}

TEST(Literals, TheSameBytesRunUnderAnotherCodePageDecodeAgain) {
    // "\x93\xfa" is 日 in Shift_JIS and another character in GBK: the same script bytes parsed with
    // each code page must not share decoded literals.
    ScriptBuilder b;
    b.globals(1, 0).entry("main");
    b.func("main", 0, 0);
    b.push_string_raw(std::string_view("\x93\xfa", 2)).pop_global(0);
    b.ret();
    auto bytes = std::make_shared<const std::vector<uint8_t>>(b.build());
    Parser sjis = Parser::create(bytes, Nls::ShiftJIS).release_value();
    Parser gbk = Parser::create(bytes, Nls::GBK).release_value();
    run(sjis);
    std::string first(*lock_globals()->find(0)->as_text());
    run(gbk);
    std::string second(*lock_globals()->find(0)->as_text());
    run(sjis);
    std::string third(*lock_globals()->find(0)->as_text());
    EXPECT_EQ(first, "日");
    EXPECT_NE(second, first);
    EXPECT_EQ(third, first);
}

}  // namespace
}  // namespace lumo::script
