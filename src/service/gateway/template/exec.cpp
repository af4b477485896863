/*
 * Runs a parsed template over a value and returns the text it prints. Execute sets up the render's
 * budget and an Executor, whose Walk methods go down the node tree while the Eval methods compute
 * pipelines, commands, fields and calls, each handing its value back up to be printed, tested,
 * ranged over or stored. They share the output buffer, a stack of variables, the current node for
 * error messages and the nesting depth. Any failure is thrown as ExecFailure and leaves the whole
 * run, so state is restored by hand only on normal return. Work is charged in steps so that a
 * template cannot run without bound.
 */
#include "service/gateway/template/exec.h"

#include <fmt/format.h>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/escape_funcs.h"
#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

// Unwinds execution to Execute, which turns it into an Error.
struct ExecFailure {
  std::string text;
};

// How a node ended. Break and Continue pass up through lists and conditionals as return values
// until WalkRange acts on them.
enum class Flow { Normal, Break, Continue };

// Type names as they appear in error messages. Param::Self has no fixed name, so the caller passes
// the receiver's type in self.
std::string_view ParamTypeName(Param p, std::string_view self = {}) {
  switch (p) {
    case Param::Duration: return "time.Duration";
    case Param::Self: return self;
    case Param::Any: return "interface {}";
    case Param::String: return "string";
    case Param::Bool: return "bool";
    case Param::Int: return "int";
    case Param::Int64: return "int64";
    case Param::Uint32: return "uint32";
    case Param::Float64: return "float64";
    case Param::Time: return "time.Time";
    case Param::List: return "[]interface {}";
    case Param::Map: return "map[string]interface {}";
    case Param::Record: return "struct";
    case Param::Value: return "reflect.Value";
  }
  return "interface {}";
}

// Tests for an exact match without any conversion: an Int64 value does not fit an Int parameter,
// and a list fits List only if its element type is the any type. ValidateType builds on this and
// adds the nil and pointer cases.
bool Fits(const TValue& v, Param p, std::string_view self = {}) {
  switch (p) {
    case Param::Duration: return v.kind() == Kind::Int && v.int_type() == IntType::Duration;
    case Param::Self: return v.TypeName() == self;
    case Param::Any:
    case Param::Value: return true;
    case Param::String: return v.kind() == Kind::String;
    case Param::Bool: return v.kind() == Kind::Bool;
    case Param::Int: return v.kind() == Kind::Int && v.int_type() == IntType::Int;
    case Param::Int64: return v.kind() == Kind::Int && v.int_type() == IntType::Int64;
    case Param::Uint32: return v.kind() == Kind::Uint && v.int_type() == IntType::Uint32;
    case Param::Float64: return v.kind() == Kind::Float;
    case Param::Time: return v.kind() == Kind::Time;
    case Param::List: return v.kind() == Kind::List && v.elem_type() == kAnyType;
    case Param::Map: return v.kind() == Kind::Map && v.elem_type() == kAnyType;
    case Param::Record: return v.kind() == Kind::Record;
  }
  return false;
}

bool CanBeNil(Param p) { return p == Param::Any || p == Param::List || p == Param::Map || p == Param::Self; }

// Lists and maps get a nil of their own kind, so the function called still receives a List or Map
// value; the other parameters get the plain nil.
TValue NilOf(Param p) {
  if (p == Param::List) return TValue::NilList();
  if (p == Param::Map) return TValue::NilMap();
  return TValue::Nil();
}

// The size a function's result counts for: bytes of text, elements of a
// list or map (what the function may have built).
struct ResultSize {
  size_t bytes = 0, elements = 0;
};
// Looks at the top level only: a list of three long strings counts as three elements and no bytes.
ResultSize SizeOf(const TValue& v) {
  switch (v.kind()) {
    case Kind::String: return {v.as_string().size(), 0};
    case Kind::List:
    case Kind::Map: return {0, v.len()};
    default: return {};
  }
}

class Executor {
 public:
  Executor(const TreeSet& set, const FuncMap& funcs, RenderState& state) : set_(set), funcs_(funcs), state_(state) {}

  // Meant for one call per Executor, since the output buffer is moved out at the end and the
  // variable stack is not cleared.
  std::string Run(std::string_view name, const TValue& dot) {
    auto it = set_.trees.find(name);
    if (it == set_.trees.end() || !it->second.root) {
      throw ExecFailure{fmt::format("template: {}: {} is an incomplete or empty template", name, utf8::Quote(name))};
    }
    name_ = it->second.name;
    out_.reserve(set_.text.size() * 2);
    // The bottom of the variable stack is $, the value that the template was started with.
    vars_.push_back({"$", dot});
    Walk(dot, *it->second.root);
    return std::move(out_);
  }

 private:
  struct Var {
    std::string name;
    TValue value;
  };

  // Steps of the render's budget (an action, a loop turn, a call), failing
  // at `where` (else where execution is) once the budget is spent.
  void Step(int64_t steps = 1, const Node* where = nullptr) {
    if (state_.Charge(steps)) return;
    // The location is changed only when the step fails, so an ordinary charge leaves at_ where the
    // evaluation put it.
    if (where) at_ = where;
    Fail(state_.error());
  }
  // Fails once anything the render called found a limit passed.
  void CheckSpent() {
    if (state_.spent()) Fail(state_.error());
  }
  void CheckOutput() {
    // The check follows each append, so the buffer may pass the limit by one piece of text before
    // the render stops.
    if (out_.size() > kMaxOutputBytes)
      Fail(fmt::format("output exceeds the limit of {} bytes", kMaxOutputBytes));
  }

  // Blocks entered and templates called nest on the stack: bounded like the
  // parser's nesting.
  struct DepthGuard {
    Executor& e;
    explicit DepthGuard(Executor& ex) : e(ex) {
      if (++e.depth_ > kMaxExecDepth) {
        // A constructor that throws never gets its destructor run, so the count is taken back here
        // before failing.
        e.depth_--;
        e.Fail(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
      }
    }
    ~DepthGuard() { e.depth_--; }
  };

  // Ends the render with a message that names the template and the node at at_. It never returns,
  // which is why callers need no return statement after it; callers must set at_ first if the
  // error belongs to another node.
  [[noreturn]] void Fail(const std::string& msg) {
    // No node has been evaluated yet, so there is no location to give.
    if (!at_) throw ExecFailure{fmt::format("template: {}: {}", name_, msg)};
    throw ExecFailure{fmt::format("template: {}: executing {} at <{}>: {}", ErrorLocation(set_, *at_),
                                  utf8::Quote(name_), at_->String(), msg)};
  }

  // Runs one node and appends what it prints to the output. Text and lists cost no steps of their
  // own; actions, branches, range turns and template calls are charged.
  Flow Walk(const TValue& dot, const Node& node) {
    switch (node.type) {
      case NodeType::Text:
        out_ += static_cast<const TextNode&>(node).text;
        CheckOutput();
        return Flow::Normal;
      case NodeType::List:
        for (const auto& n : static_cast<const ListNode&>(node).nodes) {
          Flow f = Walk(dot, *n);
          // The rest of the list is skipped, and the enclosing range learns why.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Action: {
        const auto& a = static_cast<const ActionNode&>(node);
        Step(1, &node);
        TValue v = EvalPipeline(dot, *a.pipe);
        // An action that declares or assigns a variable prints nothing.
        if (a.pipe->decl.empty()) PrintValue(node, v);
        return Flow::Normal;
      }
      case NodeType::If:
      case NodeType::With: return WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::Range: return WalkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::Template: WalkTemplate(dot, static_cast<const TemplateNode&>(node)); return Flow::Normal;
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      default: at_ = &node; Fail(fmt::format("unknown node: {}", node.String()));
    }
  }

  void PrintValue(const Node& n, const TValue& v) {
    at_ = &n;
    if (v.kind() == Kind::String) {
      out_ += v.as_string();
    } else if (!v.valid()) {
      // Reached for a missing map key or a nil result in a pipeline without escapers; with
      // escapers the value is already a string.
      out_ += "<no value>";
    } else if (v.kind() == Kind::Pointer && !v.is_nil()) {
      // One pointer level is followed, so the text shown is that of the value pointed to.
      out_ += ToText(v.pointee());
      CheckSpent();
    } else {
      out_ += ToText(v);
      CheckSpent();
    }
    CheckOutput();
  }

  Flow WalkIfOrWith(const TValue& dot, const BranchNode& n) {
    at_ = &n;
    DepthGuard depth(*this);
    Step();
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and is dropped after them.
    size_t mark = vars_.size();
    TValue val = EvalPipeline(dot, *n.pipe);
    Flow f = Flow::Normal;
    if (IsTrue(val)) {
      // Only the main branch of a with gets the new dot; its else branch, like both branches of an
      // if, keeps the old one.
      f = Walk(n.type == NodeType::With ? val : dot, *n.list);
    } else if (n.else_list) {
      f = Walk(dot, *n.else_list);
    }
    vars_.resize(mark);
    return f;
  }

  // Runs the body once for each element of a list or map, or the else branch if there are none.
  // Two stack marks are kept: outer, before the range's own variables, and mark, after them.
  Flow WalkRange(const TValue& dot, const BranchNode& r) {
    at_ = &r;
    DepthGuard depth(*this);
    Step();
    size_t outer = vars_.size();
    TValue val = EvalPipeline(dot, *r.pipe);
    // A single pointer to a list or map is followed; a nil pointer is left alone and fails in the
    // switch.
    if (val.kind() == Kind::Pointer && !val.is_nil()) val = val.pointee();
    size_t mark = vars_.size();
    auto one = [&](const TValue& index, const TValue& elem) {
      Step(1, &r);
      // The pipeline has pushed its variables just below mark, the element last. With only $ on
      // the stack, "$i, $e :=" puts $i at 1 and $e at 2, so mark is 3: the element goes to slot 2
      // and the index or key to slot 1. With one variable, that one gets the element.
      if (!r.pipe->decl.empty()) vars_[mark - 1].value = elem;
      if (r.pipe->decl.size() > 1) vars_[mark - 2].value = index;
      Flow f = Walk(elem, *r.list);
      // Drops what the body declared during this turn but keeps the range variables for the next
      // one.
      vars_.resize(mark);
      return f;
    };
    // Stays false when there was nothing to go over, which is what selects the else branch. A loop
    // ended by a break still counts as done.
    bool done = false;
    switch (val.kind()) {
      case Kind::List:
        if (val.len() == 0) break;
        for (size_t i = 0; i < val.len(); i++)
          if (one(TValue::Int(static_cast<int64_t>(i)), val.at(i)) == Flow::Break) break;
        done = true;
        break;
      case Kind::Map: {
        if (val.len() == 0) break;
        if (val.mutable_map()) {
          // The body may change a map built by the template: go over the
          // entries as they were when the range began.
          std::vector<std::pair<std::string, TValue>> snapshot;
          snapshot.reserve(val.len());
          val.for_each_entry([&](const std::string& k, const TValue& e) {
            snapshot.emplace_back(k, e);
            return true;
          });
          for (const auto& [k, e] : snapshot)
            if (one(TValue::String(k), e) == Flow::Break) break;
        } else {
          // A map that the template cannot change is walked in place without a copy. The callback
          // returns false on a break to stop the walk; a continue simply goes on to the next
          // entry.
          val.for_each_entry([&](const std::string& k, const TValue& e) { return one(TValue::String(k), e) != Flow::Break; });
        }
        done = true;
        break;
      }
      // EvalPipeline turns a nil result into an invalid value, so a range over nil or over a
      // missing key runs the else branch instead of failing.
      case Kind::Invalid: break;
      default: Fail(fmt::format("range can't iterate over {}", ToText(val)));
    }
    if (!done && r.else_list) Walk(dot, *r.else_list);
    vars_.resize(outer);
    return Flow::Normal;
  }

  // Runs another template of the set, writing into the same output. The callee sees none of the
  // caller's variables, only a $ of its own bound to the value passed. The depth guard is what
  // stops a template that calls itself without end.
  void WalkTemplate(const TValue& dot, const TemplateNode& t) {
    at_ = &t;
    auto it = set_.trees.find(t.name);
    if (it == set_.trees.end() || !it->second.root) Fail(fmt::format("template {} not defined", utf8::Quote(t.name)));
    DepthGuard depth(*this);
    Step();
    // Must be evaluated before the variables are swapped out, since the argument may use the
    // caller's. Without an argument the callee's dot is an invalid value.
    TValue new_dot = t.pipe ? EvalPipeline(dot, *t.pipe) : TValue();
    std::vector<Var> saved_vars;
    saved_vars.swap(vars_);
    vars_.push_back({"$", new_dot});
    std::string saved_name = name_;
    // Error messages name the template being run, so the name is switched for the call and put
    // back afterwards.
    name_ = it->second.name;
    Walk(new_dot, *it->second.root);
    name_ = saved_name;
    vars_.swap(saved_vars);
  }

  TValue EvalPipeline(const TValue& dot, const PipeNode& pipe) {
    at_ = &pipe;
    TValue value;
    bool have = false;
    for (const auto& cmd : pipe.cmds) {
      // Each command receives the result of the one before as its last argument. The flag is
      // needed because an invalid value is a legal result and cannot mark the first command.
      value = EvalCommand(dot, *cmd, have ? &value : nullptr);
      have = true;
      // A nil interface{} result becomes "no value", as the reference does.
      if (value.kind() == Kind::Nil) value = TValue();
      else if (value.from_interface()) value = value.Concrete();
    }
    if (!pipe.escapers.empty()) {
      // Escapers run in order, each on the text left by the one before, so from here on the value
      // is a string.
      for (EscFn e : pipe.escapers) {
        if (!value.valid()) value = TValue::Nil();  // an escaper takes "no value" as nil
        value = TValue::String(ApplyEscaper(e, std::span<const TValue>(&value, 1)));
        // The added one makes even an escaper with a short or empty result cost a step; longer
        // text costs more in proportion.
        Step(1 + static_cast<int64_t>(value.as_string().size() / kBytesPerStep));
        CheckSpent();
      }
    }
    // An assignment changes the nearest existing variable, while a declaration pushes a new one
    // that lasts until the enclosing block shrinks the stack. When a range declares two names,
    // both hold the whole collection until its first turn overwrites them.
    for (const auto& v : pipe.decl) {
      if (pipe.is_assign) {
        SetVar(v->ident[0], value);
      } else {
        vars_.push_back({v->ident[0], value});
      }
    }
    return value;
  }

  // Variables are found by a search from the innermost one: a long search
  // (many variables in scope) is charged for.
  void SetVar(const std::string& name, const TValue& v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        // The number of entries looked at: with 10 variables and a match at index 7, the search
        // passed 9, 8 and 7, so it counts 3.
        ChargeSearch(vars_.size() - i);
        vars_[i].value = v;
        return;
      }
    }
    Fail(fmt::format("undefined variable: {}", name));
  }

  const TValue& VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        ChargeSearch(vars_.size() - i);
        return vars_[i].value;
      }
    }
    Fail(fmt::format("undefined variable: {}", name));
  }

  void ChargeSearch(size_t looked_at) {
    // Short searches are free; beyond the threshold one step is charged for each full
    // kElementsPerStep entries.
    if (looked_at > kElementsPerStep) Step(static_cast<int64_t>(looked_at / kElementsPerStep));
  }

  void NotAFunction(const std::vector<NodePtr>& args, const TValue* final) {
    // The first entry of args is the term itself, so more than one entry means real arguments, and
    // a non-null final means that a value was piped in. Callers without arguments pass an empty
    // list and a null final, so args[0] is not touched for them.
    if (args.size() > 1 || final) Fail(fmt::format("can't give argument to non-function {}", args[0]->String()));
  }

  // Evaluates one command of a pipeline, with final as the value piped in or null. The first
  // switch takes the terms that can accept arguments or hold a pipeline of their own; constants
  // and dot are left for the second.
  TValue EvalCommand(const TValue& dot, const CommandNode& cmd, const TValue* final) {
    const Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::Field: {
        at_ = &first;
        const auto& f = static_cast<const FieldNode&>(first);
        return EvalFieldChain(dot, dot, f.ident, 0, cmd.args, final);
      }
      case NodeType::Chain: return EvalChain(dot, static_cast<const ChainNode&>(first), cmd.args, final);
      case NodeType::Identifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, cmd.args, final);
      case NodeType::Pipe:
        NotAFunction(cmd.args, final);
        return EvalPipeline(dot, static_cast<const PipeNode&>(first));
      case NodeType::Variable: return EvalVariable(dot, static_cast<const VariableNode&>(first), cmd.args, final);
      default: break;
    }
    at_ = &first;
    NotAFunction(cmd.args, final);
    switch (first.type) {
      case NodeType::Bool: return TValue::Bool(static_cast<const BoolNode&>(first).value);
      case NodeType::Dot: return dot;
      case NodeType::Nil: Fail("nil is not a command");
      case NodeType::Number: return IdealConstant(static_cast<const NumberNode&>(first));
      case NodeType::String: return TValue::String(static_cast<const StringNode&>(first).text);
      default: Fail(fmt::format("can't evaluate command {}", first.String()));
    }
  }

  // Gives a number literal a type from its spelling when no parameter type asks for one: 3 is an
  // int and 1e3 a float, although both are whole numbers.
  TValue IdealConstant(const NumberNode& n) {
    at_ = &n;
    std::string_view t = n.text;
    // In a hex integer the letter e is a digit, so 0x1e must be the int 30 and not be mistaken for
    // an exponent. A p marks a hex float instead, so 0x1p4 is 16.0.
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string_view::npos;
    // Character constants are excluded since their text can itself contain a dot or an e.
    if (n.is_float && !hex_int && !n.is_char && t.find_first_of(".eEpP") != std::string_view::npos) return TValue::Float(n.f);
    if (n.is_int) return TValue::Int(n.i);
    // The value fits only an unsigned 64-bit integer, and an untyped constant must be an int.
    if (n.is_uint) Fail(fmt::format("{} overflows int", n.text));
    return TValue();
  }

  // Evaluates fields applied to a parenthesized or other leading term. That term is taken untyped,
  // so its value reaches the field lookup without being checked against a parameter type.
  TValue EvalChain(const TValue& dot, const ChainNode& chain, const std::vector<NodePtr>& args, const TValue* final) {
    if (chain.node->type == NodeType::Nil) {
      at_ = &chain;
      Fail(fmt::format("indirection through explicit nil in {}", chain.String()));
    }
    TValue pipe = EvalArg(dot, Param::Any, *chain.node, /*untyped=*/true);
    return EvalFieldChain(dot, pipe, chain.field, 0, args, final);
  }

  // The first identifier is the variable's name and the others are fields, so the chain starts at
  // index 1.
  TValue EvalVariable(const TValue& dot, const VariableNode& v, const std::vector<NodePtr>& args, const TValue* final) {
    at_ = &v;
    const TValue& value = VarValue(v.ident[0]);
    if (v.ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(dot, value, v.ident, 1, args, final);
  }

  // Resolves the names from index from onwards, each on the result of the one before. Arguments
  // and the piped value belong to the last name only: for ".A.B.C x", A is read from dot, B from
  // that result, and C alone gets x. At least one name must remain.
  TValue EvalFieldChain(const TValue& dot, const TValue& receiver, const std::vector<std::string>& ident, size_t from,
                        const std::vector<NodePtr>& args, const TValue* final) {
    size_t n = ident.size();
    static const std::vector<NodePtr> kNoArgs;
    if (from + 1 == n) return EvalField(dot, ident[n - 1], args, final, receiver);
    TValue cur = EvalField(dot, ident[from], kNoArgs, nullptr, receiver);
    for (size_t i = from + 1; i + 1 < n; i++) cur = EvalField(dot, ident[i], kNoArgs, nullptr, cur);
    return EvalField(dot, ident[n - 1], args, final, cur);
  }

  // Looks up one name on a value: first as a method, then as a record field or map key. Arguments
  // are allowed for methods only.
  TValue EvalField(const TValue& dot, const std::string& field, const std::vector<NodePtr>& args, const TValue* final,
                   const TValue& receiver) {
    // A missing value stays missing through the rest of the chain, so .a.b with no key a gives no
    // value and not an error.
    if (!receiver.valid()) return TValue();
    if (receiver.kind() == Kind::Nil) Fail(fmt::format("nil pointer evaluating interface {{}}.{}", field));
    auto type = [&] { return receiver.from_interface() ? std::string(kAnyType) : receiver.TypeName(); };
    // A method of the value's type comes before a field of the same name.
    if (const Method* m = FindMethod(receiver, field)) return CallMethod(dot, receiver.Concrete(), *m, field, args, final);
    // Points at the receiver or, through one pointer level, at what it refers to, so no copy is
    // made. A pointer to a pointer stays a pointer and fails below.
    const TValue* r = &receiver;
    bool is_nil_ptr = false;
    if (r->kind() == Kind::Pointer) {
      if (r->is_nil()) is_nil_ptr = true;
      else r = &r->pointee();
    }
    bool has_args = args.size() > 1 || final;
    switch (r->kind()) {
      case Kind::Record:
        if (const TValue* f = r->as_record().field(field)) {
          // A name that starts with a lower case letter is private to its struct, and reading it
          // is an error even though the field exists.
          if (field[0] >= 'a' && field[0] <= 'z')
            Fail(fmt::format("{} is an unexported field of struct type {}", field, type()));
          if (has_args) Fail(fmt::format("{} has arguments but cannot be invoked as function", field));
          return *f;
        }
        break;
      case Kind::Map:
        if (has_args) Fail(fmt::format("{} is not a method but has arguments", field));
        // An absent key gives an invalid value, unlike an absent record field, which fails.
        if (auto v = r->find(field)) return *v;
        return TValue();
      case Kind::Pointer:
        if (is_nil_ptr) Fail(fmt::format("nil pointer evaluating {}.{}", type(), field));
        break;
      default: break;
    }
    Fail(fmt::format("can't evaluate field {} in type {}", field, type()));
  }

  // Calls a method of `receiver`: arguments are checked as a function's are.
  TValue CallMethod(const TValue& dot, const TValue& receiver, const Method& m, const std::string& name,
                    const std::vector<NodePtr>& args, const TValue* final) {
    // Evaluating the arguments moves at_, so the node of the call is remembered for charging and
    // for reporting errors.
    const Node* here = at_;
    size_t nargs = args.empty() ? 0 : args.size() - 1;  // args[0], when present, names the method
    size_t num_in = nargs + (final ? 1 : 0);
    if (num_in != m.params.size())
      Fail(fmt::format("wrong number of args for {}: want {} got {}", name, m.params.size(), num_in));
    if (m.results > 1) Fail(fmt::format("can't call method/function {} with {} results", utf8::Quote(name), m.results));
    // Arguments of type Param::Self are checked against this method's receiver type. The old name
    // is put back because an argument may itself contain a method call.
    std::string_view saved_self = self_type_;
    self_type_ = m.self_type;
    std::vector<TValue> argv;
    argv.reserve(num_in);
    for (size_t i = 0; i < nargs; i++) argv.push_back(EvalArg(dot, m.params[i], *args[i + 1]));
    // The piped value is the last argument. The count check above has made sure that there is a
    // parameter for it.
    if (final) argv.push_back(ValidateType(*final, m.params.back()));
    self_type_ = saved_self;
    Step(1, here);
    // Only the call itself runs guarded. The arguments were evaluated before it, so an ExecFailure
    // from them keeps its own message and location; inside Guarded it would be caught as an
    // unknown exception.
    Result<TValue> r = Guarded([&] { return m.call(receiver, argv); });
    const Node* after_args = at_;
    at_ = here;  // where a failed call is reported
    TValue v = Checked(name, std::move(r));
    at_ = after_args;
    return v;
  }

  TValue EvalFunction(const TValue& dot, const IdentifierNode& id, const Node& cmd,
                      const std::vector<NodePtr>& args, const TValue* final) {
    at_ = &id;
    const Function* fn = nullptr;
    bool builtin = false;
    // Supplied functions are searched before the builtins and so can replace them. A replacement
    // for and or or is then called like any other function, with all its arguments evaluated
    // first.
    if (auto it = funcs_.find(id.ident); it != funcs_.end()) {
      fn = &it->second;
    } else if (auto b = Builtins().find(id.ident); b != Builtins().end()) {
      fn = &b->second;
      builtin = true;
    }
    if (!fn) Fail(fmt::format("{} is not a defined function", utf8::Quote(id.ident)));
    return EvalCall(dot, *fn, builtin, cmd, id.ident, args, final);
  }

  // Checks the argument count, evaluates the arguments against the parameter types, and then calls
  // the function. The piped value, if there is one, counts as the last argument.
  TValue EvalCall(const TValue& dot, const Function& fn, bool builtin, const Node& cmd, const std::string& name,
                  const std::vector<NodePtr>& args, const TValue* final) {
    size_t nargs = args.size() - 1;  // args[0] is the function's name
    size_t num_in = nargs + (final ? 1 : 0);
    size_t num_fixed = fn.params.size();
    if (fn.variadic) {
      // The last parameter of a variadic function describes the repeated part, so only those
      // before it are required.
      num_fixed--;
      if (num_in < num_fixed) Fail(fmt::format("wrong number of args for {}: want at least {} got {}", name, num_fixed, num_in));
    } else if (num_in != num_fixed) {
      Fail(fmt::format("wrong number of args for {}: want {} got {}", name, num_fixed, num_in));
    }
    // These two stop at the first argument that settles the result, and later arguments are not
    // evaluated at all. The value itself is returned rather than a bool: "and 0 1" gives 0 and "or
    // 0 5" gives 5.
    if (builtin && (name == "and" || name == "or")) {
      TValue v;
      for (size_t i = 1; i < args.size(); i++) {
        v = EvalArg(dot, Param::Value, *args[i]);
        if (IsTrue(v) == (name == "or")) return v;
      }
      // The piped value is the last operand, so it is the result if none of the written ones
      // decided.
      if (final) v = *final;
      return v;
    }
    std::vector<TValue> argv;
    argv.reserve(num_in);
    size_t i = 0;
    for (; i < num_fixed && i < nargs; i++) argv.push_back(EvalArg(dot, fn.params[i], *args[i + 1]));
    if (fn.variadic)
      for (; i < nargs; i++) argv.push_back(EvalArg(dot, fn.params.back(), *args[i + 1]));
    if (final) {
      Param p = fn.params.back();
      // In a variadic call the piped value may still fall on a fixed parameter. With parameters
      // String and Int..., a call that gets only the piped value has num_in 1 and num_fixed 1; 0
      // is below 1, so it is checked as the String.
      if (fn.variadic && num_in - 1 < num_fixed) p = fn.params[num_in - 1];
      argv.push_back(ValidateType(*final, p));
    }
    Step(1, &cmd);
    // Library functions scan or copy most of what they are given.
    if (!builtin) ChargeArgs(argv, cmd);
    Result<TValue> r = Guarded([&] { return fn.call(argv); });
    const Node* after_args = at_;
    // Checked reports at at_, which must point to the whole call here and not to the last argument
    // evaluated.
    at_ = &cmd;  // where a failed call is reported
    TValue v = Checked(name, std::move(r));
    at_ = after_args;
    return v;
  }

  void ChargeArgs(std::span<const TValue> argv, const Node& cmd) {
    size_t bytes = 0, elements = 0;
    for (const TValue& a : argv) {
      ResultSize s = SizeOf(a);
      bytes += s.bytes;
      elements += s.elements;
    }
    // Both quotients round down, so small arguments cost nothing beyond the step for the call.
    int64_t steps = static_cast<int64_t>(bytes / kBytesPerStep + elements / kElementsPerStep);
    if (steps) Step(steps, &cmd);
  }

  // Calls a function or method: whatever it throws (an allocation failure,
  // a fault of the function) is its error, as the reference reports a panic.
  template <class Call>
  static Result<TValue> Guarded(Call call) {
    // Covers exceptions from the function only; errors that it returns normally pass through in
    // the Result.
    try {
      return call();
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("unknown exception");
    }
  }

  // The result of a call at `at_`: its error, a limit the call found passed,
  // or a result past the limits of what one function may build.
  TValue Checked(const std::string& name, Result<TValue> r) {
    // A spent budget is reported ahead of the function's own error, which may be just a
    // consequence of it.
    CheckSpent();
    if (!r.ok()) Fail(fmt::format("error calling {}: {}", name, r.error().text()));
    ResultSize s = SizeOf(*r);
    // Size limits come before the charge below, so an oversized result is reported as such and not
    // as a lack of steps.
    if (budget::TooManyBytes(s.bytes)) Fail(fmt::format("error calling {}: {}", name, budget::BytesError(s.bytes).text()));
    if (budget::TooManyElements(s.elements))
      Fail(fmt::format("error calling {}: {}", name, budget::ElementsError(s.elements).text()));
    int64_t steps = static_cast<int64_t>(s.bytes / kBytesPerStep + s.elements / kElementsPerStep);
    if (steps) Step(steps);
    return std::move(r).value();
  }

  // Checks a computed value against a parameter type and returns the value to pass. Apart from an
  // exact fit it allows two adjustments: no value becomes a nil where the type has one, and a
  // pointer is followed one level if its target fits.
  TValue ValidateType(const TValue& v, Param p) {
    std::string_view want = ParamTypeName(p, self_type_);
    if (!v.valid()) {
      // Param::Value accepts the absence of a value as it is, which lets and and or test a missing
      // key.
      if (p == Param::Value) return v;
      if (CanBeNil(p)) return NilOf(p);
      Fail(fmt::format("invalid value; expected {}", want));
    }
    if (Fits(v, p, self_type_)) return v;
    if (v.kind() == Kind::Nil) Fail(fmt::format("wrong type for value; expected {}; got interface {{}}", want));
    if (v.kind() == Kind::Pointer && !v.is_nil() && Fits(v.pointee(), p, self_type_)) return v.pointee();
    Fail(fmt::format("wrong type for value; expected {}; got {}", want, v.TypeName()));
  }

  // Evaluates one argument node. Nodes whose value is known only at run time go through
  // ValidateType, while literals are converted straight to the parameter's type further down. With
  // untyped set no type is checked, and literals take their natural type.
  TValue EvalArg(const TValue& dot, Param p, const Node& n, bool untyped = false) {
    at_ = &n;
    auto validate = [&](const TValue& v) { return untyped ? v : ValidateType(v, p); };
    static const std::vector<NodePtr> kNoArgs;
    switch (n.type) {
      case NodeType::Dot: return validate(dot);
      case NodeType::Nil:
        // A literal nil takes the form the parameter needs, such as a nil list, and is refused for
        // types that have none.
        if (untyped || CanBeNil(p)) return NilOf(p);
        if (p == Param::Value) return TValue();
        Fail(fmt::format("cannot assign nil to {}", ParamTypeName(p, self_type_)));
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(n);
        std::vector<NodePtr> one;  // the field itself is the only "argument"
        return validate(EvalFieldChain(dot, dot, f.ident, 0, kNoArgs, nullptr));
      }
      case NodeType::Variable: return validate(EvalVariable(dot, static_cast<const VariableNode&>(n), kNoArgs, nullptr));
      case NodeType::Pipe: return validate(EvalPipeline(dot, static_cast<const PipeNode&>(n)));
      case NodeType::Identifier: {
        const auto& id = static_cast<const IdentifierNode&>(n);
        // EvalCall takes the first entry for the function's name and subtracts it from the count,
        // so a placeholder is needed to mean no arguments; an empty list would make that
        // subtraction wrap around.
        static const std::vector<NodePtr> kSelf = [] {
          std::vector<NodePtr> v;
          v.push_back(std::make_unique<DotNode>(0));
          return v;
        }();
        return validate(EvalFunction(dot, id, n, kSelf, nullptr));
      }
      case NodeType::Chain: return validate(EvalChain(dot, static_cast<const ChainNode&>(n), kNoArgs, nullptr));
      default: break;
    }
    if (untyped) p = Param::Any;
    switch (p) {
      case Param::Bool:
        if (n.type == NodeType::Bool) return TValue::Bool(static_cast<const BoolNode&>(n).value);
        Fail(fmt::format("expected bool; found {}", n.String()));
      case Param::Float64:
        // The number's flags decide here, not its spelling as in IdealConstant, so a literal
        // flagged as both integer and float can serve either kind of parameter.
        if (n.type == NodeType::Number && static_cast<const NumberNode&>(n).is_float)
          return TValue::Float(static_cast<const NumberNode&>(n).f);
        Fail(fmt::format("expected float; found {}", n.String()));
      case Param::Int:
      case Param::Int64:
      case Param::Duration:
        // The result carries the exact integer type asked for, since Fits tells Int, Int64 and
        // Duration apart.
        if (n.type == NodeType::Number && static_cast<const NumberNode&>(n).is_int)
          return TValue::Int(static_cast<const NumberNode&>(n).i,
                             p == Param::Int ? IntType::Int : p == Param::Int64 ? IntType::Int64 : IntType::Duration);
        Fail(fmt::format("expected integer; found {}", n.String()));
      case Param::Uint32:
        if (n.type == NodeType::Number && static_cast<const NumberNode&>(n).is_uint) {
          uint64_t u = static_cast<const NumberNode&>(n).u;
          // The largest value accepted is 4294967295.
          if (u > UINT32_MAX) Fail(fmt::format("{} overflows uint32", n.String()));
          return TValue::Uint(u, IntType::Uint32);
        }
        Fail(fmt::format("expected unsigned integer; found {}", n.String()));
      case Param::String:
        if (n.type == NodeType::String) return TValue::String(static_cast<const StringNode&>(n).text);
        Fail(fmt::format("expected string; found {}", n.String()));
      case Param::Any:
      case Param::Value:
        switch (n.type) {
          case NodeType::Bool: return TValue::Bool(static_cast<const BoolNode&>(n).value);
          case NodeType::Number: return IdealConstant(static_cast<const NumberNode&>(n));
          case NodeType::String: return TValue::String(static_cast<const StringNode&>(n).text);
          default: break;
        }
        break;
      default: break;
    }
    Fail(fmt::format("can't handle {} for arg of type {}", n.String(), ParamTypeName(p, self_type_)));
  }

  // The set, functions and render state are borrowed and must outlive the Executor.
  const TreeSet& set_;
  const FuncMap& funcs_;
  RenderState& state_;
  std::string out_;
  std::string name_;
  // Grows with each declaration and is cut back by the block that opened the scope; the innermost
  // variable is last, so searching backwards finds the one that shadows the others.
  std::vector<Var> vars_;
  // The node being evaluated, used only to locate errors; null until the first one is reached.
  const Node* at_ = nullptr;
  int depth_ = 0;
  std::string_view self_type_;  // the receiver type of the method whose arguments are evaluated
};

}  // namespace

Result<std::string> Execute(const TreeSet& set, std::string_view name, const FuncMap& funcs, const TValue& dot) {
  // Declared outside the try block, so the render state outlives the Executor that refers to it.
  RenderScope scope;
  try {
    Executor e(set, funcs, scope.state());
    return e.Run(name, dot);
  } catch (const ExecFailure& f) {
    return Error(f.text);
  } catch (const std::exception& e) {
    // An allocation failure in the engine itself ends this render only.
    return Error(fmt::format("template: {}: {}", name, e.what()));
  }
}

}  // namespace service::tmpl
