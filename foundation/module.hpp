// Module globals and real Python classes with native members.
//
// Names are looked up in the module's globals when a call is made, as
// Python code does, so that `monkeypatch.set_attr(module, "name", ...)`
// takes effect.  Classes are created by calling `type(name, (object,), ns)`
// with native functions as members: they are ordinary heap classes with
// an instance __dict__, subclassable, and their methods bind like Python
// methods.
#pragma once

#include "function.hpp"

namespace orvex {

class Module {
public:
    explicit Module(handle module);

    handle module() const { return mod_; }
    handle name() const { return name_; }

    // Python's `name` in a function body of this module: globals, then builtins.
    object global(handle name) const;

    void set(const char *name, handle value) const;

    template <typename R, typename... A>
    object def(const FuncInfo &info, R (*fn)(A...), std::vector<P> params) {
        object f = function(name_, info, fn, std::move(params));
        set(info.name, f);
        return f;
    }

private:
    object mod_;
    object name_;
    PyObject *dict_;  // borrowed: lives as long as the module
};

class ClassBuilder {
public:
    ClassBuilder(const Module &m, const char *name, const char *doc);

    template <typename R, typename... A>
    ClassBuilder &method(const char *name, R (*fn)(A...), std::vector<P> params,
                         const char *doc = nullptr, handle return_annotation = handle()) {
        std::string qual = std::string(name_) + "." + name;
        object f = function(module_.name(), FuncInfo{name, qual.c_str(), doc, return_annotation},
                            fn, std::move(params));
        dict_set(ns_, nb::str(name), f);
        return *this;
    }

    // A read-only property whose getter is a native function of `self`.
    ClassBuilder &property(const char *name, object (*getter)(object), const char *doc = nullptr);

    ClassBuilder &attr(const char *name, handle value);

    // `name: annotation` or `name: annotation = default` in the class body;
    // the order of calls is the order of `__annotations__`.
    ClassBuilder &annotated(const char *name, handle annotation, handle default_value = handle());

    // A class decorator such as `dataclasses.dataclass`, applied by finish()
    // in the order given (the first one given is the innermost).  The name
    // is bound to what the last decorator returns.
    ClassBuilder &decorate(handle decorator);

    // Create the class and bind it as a module global.
    object finish();

private:
    const Module &module_;
    const char *name_;
    object ns_;
    object annotations_;
    object decorators_;
};

} // namespace orvex
