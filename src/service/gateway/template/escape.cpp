/*
 * Walks a template's parsed tree, carries the HTML, script, style or URL context from node to
 * node, and decides for each printing action which escapers its value needs in that spot.
 * EscapeTemplate starts the walk in plain text; called templates, branches and loop bodies are
 * walked recursively, and each step hands its end context to the next. The walk changes no node:
 * edits gather in maps, and Commit applies them once the walk has ended without error and back in
 * plain text. Trial walks run in a child Escaper whose records are merged or dropped as a whole,
 * while one Shared object counts work and depth for parent and children alike.
 */
#include "service/gateway/template/escape.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/context.h"
#include "service/gateway/template/utf8.h"

namespace service::tmpl {
namespace {

// The built-in escapers a template may end a pipeline with, and which of the
// context escapers each one may stand in for.
bool IsPredefinedEscaper(std::string_view name) { return name == "html" || name == "urlquery"; }

// NospaceEscaper is in neither list, so the built-ins can't stand in for the escaping an unquoted
// attribute needs; EscapeAction rejects html there.
bool Equivalent(std::string_view predefined, EscFn e) {
  if (predefined == "html") return e == EscFn::AttrEscaper || e == EscFn::HtmlEscaper || e == EscFn::RcdataEscaper;
  if (predefined == "urlquery") return e == EscFn::UrlEscaper || e == EscFn::UrlNormalizer;
  return false;
}

// What all escapers of one analysis share: the version counter of their
// records of escaped templates, the results of re-entry checks, and the
// work done so far.
struct Shared {
  // Only grows, also when a child's records are dropped, so one number can't name two different
  // sets of records.
  uint64_t versions = 0;
  // (range body, version) -> (context in, context out) of checks already made.
  std::map<std::pair<const ListNode*, uint64_t>, std::vector<std::pair<Context, Context>>> checks;
  // Counts nodes visited plus map entries copied for child escapers; Escape compares it with the
  // limit.
  int64_t steps = 0;
  // How many EscapeTree and EscapeBranch calls are open now, across all child escapers.
  int depth = 0;
};

class Escaper {
 public:
  explicit Escaper(TreeSet& set) : set_(set), shared_(std::make_shared<Shared>()) {}

  // The template's output context, starting in `c`; its (possibly mangled) name in `name_out`.
  Context EscapeTree(Context c, const Node* node, const std::string& name, int line, std::string& name_out) {
    // Long chains of calls recurse through here, so the depth is bounded before anything is
    // recorded.
    DepthGuard guard(*this);
    if (guard.exceeded) return ErrorContext(node, line, DepthError());
    std::string dname = c.Mangle(name);
    name_out = dname;
    // Noted before the output_ lookup, so that a recursive call answered from output_ is still
    // seen by the filter in EscapeTemplateBody.
    called_.insert(dname);
    // A recursive call ends here: EscapeTemplateBody stored the assumed context before it walked
    // the body.
    if (auto it = output_.find(dname); it != output_.end()) return it->second;
    ListNode* root = Lookup(name);
    if (!root) return ErrorContext(node, line, fmt::format("no such template {}", utf8::Quote(name)));
    // A changed name means this context needs its own copy of the tree. The edits are keyed by
    // node, so two contexts sharing the same nodes would overwrite each other's escapers.
    if (dname != name) {
      ListNode* d = Lookup(dname);
      if (!d) {
        auto copy = std::shared_ptr<ListNode>(root->CloneList());
        derived_[dname] = copy;
        Changed();
        d = copy.get();
      }
      root = d;
    }
    return ComputeOutCtx(c, dname, root);
  }

  // Call it once, after a walk without error. The derived copies must come last: the recorded
  // edits point into their nodes, and a clone taken earlier would miss them.
  void Commit() {
    for (auto& [pipe, escs] : action_edits_) EnsurePipelineContains(*pipe, escs);
    for (auto& [tn, name] : template_edits_) tn->name = name;
    for (auto& [text, s] : text_edits_) text->text = s;
    for (auto& [name, root] : derived_) {
      // The derived copy is owned by the set from now on.
      set_.trees[name] = Tree{name, root->CloneList()};
    }
  }

 private:
  ListNode* Lookup(const std::string& name) {
    if (auto it = set_.trees.find(name); it != set_.trees.end()) return it->second.root.get();
    if (auto it = derived_.find(name); it != derived_.end()) return it->second.get();
    return nullptr;
  }

  // Finds the end context by assumption. The first pass assumes that the body ends where it
  // starts; if that fails, a second pass starts from, and assumes, the context the first one ended
  // in. If neither holds, the result is an error.
  Context ComputeOutCtx(Context c, const std::string& name, ListNode* root) {
    auto [c1, ok] = EscapeTemplateBody(c, name, root);
    if (!ok) {
      auto [c2, ok2] = EscapeTemplateBody(c1, name, root);
      if (ok2) {
        c1 = c2;
        ok = true;
      }
    }
    // An error from the body itself is returned as it is, so its more precise message isn't
    // replaced by this general one.
    if (!ok && c1.state != State::Error) {
      return ErrorContext(root, 0, fmt::format("cannot compute output context for template {}", name));
    }
    return c1;
  }

  std::pair<Context, bool> EscapeTemplateBody(const Context& c, const std::string& name, ListNode* root) {
    // Must be stored before the walk: without it a template that calls itself would be walked
    // again and again until the depth limit.
    output_[name] = c;
    Changed();
    return EscapeListConditionally(c, root, [&](Escaper& e1, const Context& c1) {
      if (c1.state == State::Error) return false;
      // e1 began with an empty called_, so a missing name proves that the body never relied on the
      // assumed context, and any end context is acceptable.
      if (!e1.called_.count(name)) return true;
      return c.Eq(c1);
    });
  }

  // `end_version`, when given, receives the version e1 ended with.
  template <class Filter>
  std::pair<Context, bool> EscapeListConditionally(const Context& c, ListNode* n, Filter filter,
                                                   uint64_t* end_version = nullptr) {
    // The child sees what is known so far but writes to its own maps, so a rejected trial leaves
    // this escaper as it was. Only the counters and check results in Shared stay.
    Escaper e1(set_, shared_, version_);
    e1.output_ = output_;
    e1.derived_ = derived_;
    shared_->steps += static_cast<int64_t>(output_.size() + derived_.size());  // the copies
    Context c1 = e1.EscapeList(c, n);
    if (end_version) *end_version = e1.version_;
    bool ok = filter(e1, c1);
    if (ok) {
      // e1 began with copies of output_ and derived_ and only added to
      // them; its other records began empty and override ours.
      output_ = std::move(e1.output_);
      derived_ = std::move(e1.derived_);
      // The version must move together with output_ and derived_, since it stands for their
      // contents.
      version_ = e1.version_;
      MergeInto(called_, e1.called_);
      MergeInto(action_edits_, e1.action_edits_);
      MergeInto(template_edits_, e1.template_edits_);
      MergeInto(text_edits_, e1.text_edits_);
    }
    return {c1, ok};
  }

  // Moves every entry of `from` into `to`, replacing entries with the same key.
  template <class M>
  static void MergeInto(M& to, M& from) {
    // Swapping spares the copying in the common case of an empty target; `from` belongs to a child
    // that is about to be destroyed.
    if (to.empty()) {
      to.swap(from);
      return;
    }
    for (auto& e : from) {
      // Map entries have a `second` and are overwritten; set elements such as those of called_
      // have none and are just inserted.
      if constexpr (requires { e.second; }) {
        to.insert_or_assign(e.first, std::move(e.second));
      } else {
        to.insert(e);
      }
    }
  }

  Context Escape(Context c, Node* n) {
    // The count is raised before the comparison, so step number kMaxEscapeSteps still passes and
    // the next one fails.
    if (++shared_->steps > kMaxEscapeSteps)
      return ErrorContext(n, 0, fmt::format("escaping exceeds its budget of {} steps", kMaxEscapeSteps));
    switch (n->type) {
      case NodeType::Action: return EscapeAction(c, static_cast<ActionNode*>(n));
      case NodeType::If: return EscapeBranch(c, static_cast<BranchNode*>(n), "if");
      case NodeType::Range: return EscapeBranch(c, static_cast<BranchNode*>(n), "range");
      case NodeType::With: return EscapeBranch(c, static_cast<BranchNode*>(n), "with");
      case NodeType::List: return EscapeList(c, static_cast<ListNode*>(n));
      case NodeType::Template: return EscapeTemplateCall(c, static_cast<TemplateNode*>(n));
      case NodeType::Text: return EscapeText(c, static_cast<TextNode*>(n));
      case NodeType::Break:
      case NodeType::Continue: return c;
      default: return ErrorContext(n, 0, "escaping " + n->String() + " is unimplemented");
    }
  }

  Context EscapeList(Context c, ListNode* n) {
    // A branch without an else part has a null list, which leaves the context unchanged.
    if (!n) return c;
    for (auto& m : n->nodes) {
      c = Escape(c, m.get());
      // Stopping here keeps the first error as the one reported.
      if (c.state == State::Error) break;
    }
    return c;
  }

  Context EscapeAction(Context c, ActionNode* n) {
    if (!n->pipe->decl.empty()) return c;  // an assignment prints nothing
    // The checks and the switch below need the settled context: AfterName and BeforeValue have no
    // case there and would end as an unexpected state.
    c = Nudge(c);
    const auto& cmds = n->pipe->cmds;
    for (size_t pos = 0; pos < cmds.size(); pos++) {
      const Node* first = cmds[pos]->args[0].get();
      if (first->type != NodeType::Identifier) continue;
      const std::string& ident = static_cast<const IdentifierNode*>(first)->ident;
      // A built-in escaper may only be the last command, since a later one could undo its work:
      // {{html .X | print}} fails at pos 0 of 2. In an unquoted attribute html is refused even in
      // last place.
      if (IsPredefinedEscaper(ident) &&
          (pos + 1 < cmds.size() || (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && ident == "html"))) {
        return ErrorContext(n, n->line, fmt::format("predefined escaper {} disallowed in template", utf8::Quote(ident)));
      }
    }
    // Filled from the inside out: first the escapers for the language at this spot, then the one
    // for the attribute around it. A value at the start of a double-quoted URL gets UrlFilter,
    // UrlNormalizer, AttrEscaper; one in the query of an unquoted URL gets UrlEscaper,
    // NospaceEscaper.
    std::vector<EscFn> s;
    switch (c.state) {
      case State::Error: return c;
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        switch (c.url_part) {
          // At the very start the value could choose the URL's scheme, so it is filtered as well
          // as normalized.
          case UrlPart::None: s.push_back(EscFn::UrlFilter); [[fallthrough]];
          case UrlPart::PreQuery:
            s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? EscFn::CssEscaper : EscFn::UrlNormalizer);
            break;
          case UrlPart::QueryOrFrag: s.push_back(EscFn::UrlEscaper); break;
          // Join sets this when branches differ only in their URL part, for example when just one
          // of them added a "?". Neither normalizing nor full escaping would fit both cases.
          case UrlPart::Unknown:
            return ErrorContext(n, n->line, fmt::format("{} appears in an ambiguous context within a URL", n->String()));
        }
        break;
      case State::JS:
        s.push_back(EscFn::JsValEscaper);
        c.js_ctx = JsCtx::DivOp;  // a slash after a value is a division
        break;
      case State::JSDqStr:
      case State::JSSqStr: s.push_back(EscFn::JsStrEscaper); break;
      case State::JSBqStr:
        return ErrorContext(n, n->line, fmt::format("{} appears in a JS template literal", n->String()));
      case State::JSRegexp: s.push_back(EscFn::JsRegexpEscaper); break;
      case State::CSS: s.push_back(EscFn::CssValueFilter); break;
      case State::Text: s.push_back(EscFn::HtmlEscaper); break;
      case State::RCDATA: s.push_back(EscFn::RcdataEscaper); break;
      // Nothing to add here: the delimiter switch below supplies the attribute escaper.
      case State::Attr: break;
      case State::AttrName:
      case State::Tag:
        // The printed value becomes part of an attribute name, so the text after it continues that
        // name.
        c.state = State::AttrName;
        s.push_back(EscFn::HtmlNameFilter);
        break;
      case State::Srcset: s.push_back(EscFn::SrcsetEscaper); break;
      default:
        if (IsComment(c.state)) {
          s.push_back(EscFn::CommentEscaper);
        } else {
          return ErrorContext(n, n->line, fmt::format("unexpected state {}", c.String()));
        }
    }
    switch (c.delim) {
      case Delim::None: break;
      case Delim::SpaceOrTagEnd: s.push_back(EscFn::NospaceEscaper); break;
      default: s.push_back(EscFn::AttrEscaper); break;
    }
    // Assignment, not appending: when a body is walked a second time, the later pass replaces the
    // earlier choice.
    action_edits_[n->pipe.get()] = s;
    return c;
  }

  // Adds the escapers after the pipeline's commands; a pipeline that already
  // ends in an equivalent built-in escaper keeps it in the escaper's place.
  static void EnsurePipelineContains(PipeNode& p, std::vector<EscFn> s) {
    if (s.empty()) return;
    if (!p.cmds.empty()) {
      CommandNode& last = *p.cmds.back();
      if (last.args[0]->type == NodeType::Identifier) {
        auto* id = static_cast<IdentifierNode*>(last.args[0].get());
        // Copied because the identifier is overwritten just below while the old name is still
        // needed.
        std::string esc = id->ident;
        if (IsPredefinedEscaper(esc)) {
          // Splitting the arguments off makes the built-in a command of its own, so that it can be
          // removed from the end like any piped one.
          if (p.cmds.size() == 1 && last.args.size() > 1) {
            // {{html a b}} becomes {{_eval_args_ a b | html}}.
            id->ident = "_eval_args_";
            auto cmd = std::make_unique<CommandNode>(p.pos);
            cmd->args.push_back(std::make_unique<IdentifierNode>(p.pos, esc));
            p.cmds.push_back(std::move(cmd));
          }
          bool dup = false;
          // For {{.X | urlquery}} with UrlFilter, UrlNormalizer, AttrEscaper, the middle entry
          // becomes Urlquery and the command is dropped, so it runs after the filter and not
          // before it. If no entry matches, the command stays and the escapers follow it.
          for (auto& e : s) {
            if (Equivalent(esc, e)) {
              e = esc == "html" ? EscFn::Html : EscFn::Urlquery;
              dup = true;
            }
          }
          // The built-in now runs in the escaper's place.
          if (dup) p.cmds.pop_back();
        }
      }
    }
    p.escapers = std::move(s);
  }

  // Both parts start in the same context and must end in contexts that Join can reconcile, because
  // what follows is escaped only once. A missing else part counts as ending where it began.
  Context EscapeBranch(Context c, BranchNode* n, std::string_view name) {
    DepthGuard guard(*this);
    if (guard.exceeded) return ErrorContext(n, n->line, DepthError());
    const uint64_t before = version_;
    Context c0 = EscapeList(c, n->list.get());
    if (name == "range") {
      if (c0.state == State::Error) return c0;
      // The body can run again after itself: it must end where it starts.
      // A body that ends in the context it began in, and escaped no template
      // for the first time (or calls none), would be escaped exactly as
      // before: nothing to check again.
      if (c0.Eq(c) && (version_ == before || !CallsTemplate(n->list.get())))
        return Join(c0, EscapeList(c, n->else_list.get()), n, name);
      // In script, a body of just {{.}} starts with js_ctx Regexp and ends with DivOp; a second
      // round from DivOp ends in DivOp again, so the loop is consistent. Without an else part the
      // final Join then meets Regexp and yields Unknown.
      Context c1 = CheckReentry(c0, n->list.get());
      c0 = Join(c0, c1, n, name);
      if (c0.state == State::Error) {
        // Contexts share their error by pointer, and the results kept in Shared::checks may hold
        // this one, so the text is changed on a copy.
        auto err = std::make_shared<EscapeError>(*c0.err);
        err->line = n->line;
        err->description = "on range loop re-entry: " + err->description;
        c0.err = err;
        return c0;
      }
    }
    Context c1 = EscapeList(c, n->else_list.get());
    return Join(c0, c1, n, name);
  }

  // Only template calls read output_ and derived_, so a body without them is escaped the same way
  // whatever the version.
  static bool CallsTemplate(const Node* n) {
    if (!n) return false;
    switch (n->type) {
      case NodeType::Template: return true;
      case NodeType::List:
        for (const auto& m : static_cast<const ListNode*>(n)->nodes)
          if (CallsTemplate(m.get())) return true;
        return false;
      case NodeType::If:
      case NodeType::Range:
      case NodeType::With: {
        const auto* b = static_cast<const BranchNode*>(n);
        return CallsTemplate(b->list.get()) || CallsTemplate(b->else_list.get());
      }
      default: return false;
    }
  }

  // Merges the end contexts of two paths. A difference in url_part alone or js_ctx alone is
  // tolerated by marking that field Unknown; other differences get one more try after Nudge and
  // are then an error.
  static Context Join(const Context& a, const Context& b, const Node* node, std::string_view name) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a.Eq(b)) return a;
    Context c = a;
    c.url_part = b.url_part;
    if (c.Eq(b)) {
      c.url_part = UrlPart::Unknown;
      return c;
    }
    c = a;
    c.js_ctx = b.js_ctx;
    if (c.Eq(b)) {
      c.js_ctx = JsCtx::Unknown;
      return c;
    }
    Context na = Nudge(a), nb = Nudge(b);
    // Recursing only when Nudge changed a side keeps this from repeating on settled contexts.
    if (!(na.Eq(a) && nb.Eq(b))) {
      Context e = Join(na, nb, node, name);
      // A failure of the settled pair is dropped, so the message below shows the contexts the
      // branches really ended in.
      if (e.state != State::Error) return e;
    }
    int line = node->type == NodeType::Template ? static_cast<const TemplateNode*>(node)->line
                                                : static_cast<const BranchNode*>(node)->line;
    return ErrorContext(node, line,
                        fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", name, a.String(), b.String()));
  }

  Context EscapeTemplateCall(Context c, TemplateNode* n) {
    std::string dname;
    c = EscapeTree(c, n, n->name, n->line, dname);
    // The node keeps its old name until Commit, so a repeated walk in another context still starts
    // from the original template.
    if (dname != n->name) template_edits_[n] = dname;
    return c;
  }

  // Strips comments and encodes stray "<" signs while moving the context over the text. `i` is how
  // far the text was read, `written` where the part not yet copied to `b` begins. For
  // "a<!--x-->b", "a" is copied when the comment opens at i1 = 5, written moves to 9 when it
  // closes, and the tail gives "ab".
  Context EscapeText(Context c, TextNode* n) {
    std::string_view s = n->text;
    size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        size_t end = i1;
        // A change of state means that the last "<" opens a tag or comment; it must stay, so only
        // those before it are encoded.
        if (c1.state != c.state) {
          for (size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (size_t j = i; j < end; j++) {
          // "1 < 2" becomes "1 &lt; 2", while a doctype keeps its bracket.
          if (s[j] == '<' && !StartsWithDoctype(s.substr(j))) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::None) {
        // A removed comment must still separate its neighbours. In script, a block comment holding
        // a line break counts as one for automatic semicolon insertion, so it leaves a newline;
        // the two byte sequences are U+2028 and U+2029, also line ends there.
        if (c.state == State::JSBlockCmt) {
          std::string_view cmt = s.substr(written, i1 - written);
          bool nl = cmt.find_first_of("\n\r") != std::string_view::npos ||
                    cmt.find("\xE2\x80\xA8") != std::string_view::npos || cmt.find("\xE2\x80\xA9") != std::string_view::npos;
          b += nl ? '\n' : ' ';
        } else if (c.state == State::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::None) {
        // keep what comes before the comment's start
        size_t cs = i1 - 2;
        // The opener is already consumed: two bytes for script and style comments, four for
        // "<!--". Stepping back over it keeps it out of the output.
        if (c1.state == State::HTMLCmt) cs -= 2;
        b.append(s.substr(written, cs - written));
        written = i1;
      }
      // Consuming nothing is fine if the state changed; with neither, the loop would never end.
      if (i == i1 && c.state == c1.state) {
        return ErrorContext(n, 0, "internal error: no progress escaping text");
      }
      c = c1;
      i = i1;
    }
    // A zero `written` means nothing was removed or encoded, so the node needs no edit. If the
    // text ends inside a removed comment, the tail is part of that comment and is left out.
    if (written != 0 && c.state != State::Error) {
      if (!IsComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      text_edits_[n] = b;
    }
    return c;
  }

  // Ignores ASCII case, so "<!doctype html>" matches; text shorter than the nine characters never
  // does.
  static bool StartsWithDoctype(std::string_view s) {
    static constexpr std::string_view kDoctype = "<!DOCTYPE";
    if (s.size() < kDoctype.size()) return false;
    for (size_t i = 0; i < kDoctype.size(); i++) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != kDoctype[i]) return false;
    }
    return true;
  }

  Escaper(TreeSet& set, std::shared_ptr<Shared> shared, uint64_t version)
      : set_(set), shared_(std::move(shared)), version_(version) {}

  // The records of escaped templates changed: a new version.
  void Changed() { version_ = ++shared_->versions; }

  // The context a range body ends in when it starts in `c`, as a second
  // pass that keeps nothing. Nested ranges would make these passes double
  // with every level: each check is made once per body, context and
  // version of the records.
  Context CheckReentry(const Context& c, ListNode* body) {
    // Version numbers aren't reused, so a hit means the same output_ and derived_. It also covers
    // a new template copy placed at a freed copy's address, since making the copy brings a new
    // version.
    const auto key = std::make_pair(static_cast<const ListNode*>(body), version_);
    if (auto it = shared_->checks.find(key); it != shared_->checks.end())
      for (const auto& [in, out] : it->second)
        if (in.Eq(c)) return out;
    uint64_t end = version_;
    // The filter refuses every result, so the edits from the first pass over the body stay in
    // force.
    auto [c1, ok] = EscapeListConditionally(c, body, [](Escaper&, const Context&) { return false; }, &end);
    (void)ok;
    // A check that escaped templates anew depended on what it learnt and
    // then dropped: its result is kept only when it changed nothing.
    if (end == version_) shared_->checks[key].emplace_back(c, c1);
    return c1;
  }

  // Must be a named local that lives as long as the call. The destructor lowers the count even
  // when the limit was exceeded, so early error returns keep it balanced.
  struct DepthGuard {
    Escaper& e;
    bool exceeded;
    explicit DepthGuard(Escaper& es) : e(es), exceeded(++es.shared_->depth > kMaxExecDepth) {}
    ~DepthGuard() { e.shared_->depth--; }
  };
  static std::string DepthError() { return fmt::format("exceeded maximum template depth ({})", kMaxExecDepth); }

  // Only read during the walk; Commit is what writes to it.
  TreeSet& set_;
  std::shared_ptr<Shared> shared_;
  uint64_t version_ = 0;
  // By mangled name, the context assumed for each template whose walk has begun.
  std::map<std::string, Context> output_;
  // Copies by mangled name. Shared pointers let parent and child escapers use the same nodes,
  // which the edit maps point into.
  std::map<std::string, std::shared_ptr<ListNode>> derived_;
  // Mangled names called since this escaper began, including those merged from accepted children.
  std::set<std::string> called_;
  // The keys of the three edit maps are plain pointers into set_ or derived_, so those trees must
  // stay alive until Commit.
  std::map<PipeNode*, std::vector<EscFn>> action_edits_;
  std::map<TemplateNode*, std::string> template_edits_;
  std::map<TextNode*, std::string> text_edits_;
};

// Uses the most exact place known: the node's position, then the line, as in
// "html/template:page:7: ...", else just the template name.
std::string FormatError(const TreeSet& set, const std::string& name, const EscapeError& e) {
  if (e.has_pos) return fmt::format("html/template:{}: {}", ErrorLocation(set, e.pos), e.description);
  if (e.line != 0) return fmt::format("html/template:{}:{}: {}", name, e.line, e.description);
  return fmt::format("html/template:{}: {}", name, e.description);
}

}  // namespace

// On error the set is left as it was, since nothing is written before Commit.
Error EscapeTemplate(TreeSet& set, std::string_view name) {
  std::string n(name);
  auto it = set.trees.find(n);
  if (it == set.trees.end()) return Error(fmt::format("html/template: {} is an incomplete or empty template", utf8::Quote(n)));
  Escaper e(set);
  std::string dname;
  Context c = e.EscapeTree(Context{}, it->second.root.get(), n, 0, dname);
  if (c.err) return Error(FormatError(set, n, *c.err));
  // The output must be complete HTML: a template that stops inside a tag or attribute is refused,
  // even though every action in it could be escaped.
  if (c.state != State::Text) return Error(fmt::format("html/template:{}: ends in a non-text context: {}", n, c.String()));
  e.Commit();
  return Error();
}

}  // namespace service::tmpl
