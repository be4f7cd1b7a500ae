// The UI tree schema the program carries: the node format of every kind and, under $defs, the event record.
#include "ui/ui_schema.hpp"

#include <cstdio>
#include <cstdlib>

namespace nembra::ui {

const std::string_view UI_TREE_SCHEMA = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$ref": "#/$defs/node",
  "$defs": {
    "node": {
      "oneOf": [
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "column"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "gap": {
                  "type": "integer",
                  "minimum": 0,
                  "maximum": 32
                }
              },
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "row"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "gap": {
                  "type": "integer",
                  "minimum": 0,
                  "maximum": 32
                }
              },
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "grid"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "columns": {
                  "type": "integer",
                  "minimum": 1,
                  "maximum": 12
                }
              },
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "card"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "title": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                }
              },
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "text"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "text": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 10000
                }
              },
              "required": [
                "text"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "heading"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "text": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 500
                },
                "level": {
                  "type": "integer",
                  "minimum": 1,
                  "maximum": 6
                }
              },
              "required": [
                "text",
                "level"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "button"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "text": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 100
                }
              },
              "required": [
                "text"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "input"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "value": {
                  "type": "string",
                  "minLength": 0,
                  "maxLength": 10000
                },
                "placeholder": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "input_type": {
                  "enum": [
                    "text",
                    "number",
                    "email",
                    "search"
                  ]
                }
              },
              "required": [
                "label"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "textarea"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "value": {
                  "type": "string",
                  "minLength": 0,
                  "maxLength": 1048576
                }
              },
              "required": [
                "label"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "select"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "value": {
                  "type": "string",
                  "minLength": 0,
                  "maxLength": 256
                },
                "options": {
                  "type": "array",
                  "items": {
                    "type": "object",
                    "properties": {
                      "label": {
                        "type": "string",
                        "minLength": 1,
                        "maxLength": 256
                      },
                      "value": {
                        "type": "string",
                        "minLength": 1,
                        "maxLength": 256
                      }
                    },
                    "required": [
                      "label",
                      "value"
                    ],
                    "additionalProperties": false
                  },
                  "maxItems": 100
                }
              },
              "required": [
                "label",
                "options"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "checkbox"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "checked": {
                  "type": "boolean"
                }
              },
              "required": [
                "label",
                "checked"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "table"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "columns": {
                  "type": "array",
                  "items": {
                    "type": "object",
                    "properties": {
                      "key": {
                        "type": "string",
                        "minLength": 1,
                        "maxLength": 64,
                        "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
                      },
                      "label": {
                        "type": "string",
                        "minLength": 1,
                        "maxLength": 256
                      }
                    },
                    "required": [
                      "key",
                      "label"
                    ],
                    "additionalProperties": false
                  },
                  "maxItems": 100
                },
                "rows": {
                  "type": "array",
                  "items": {
                    "type": "object",
                    "maxProperties": 100,
                    "additionalProperties": {
                      "type": [
                        "string",
                        "number",
                        "boolean",
                        "null"
                      ]
                    }
                  },
                  "maxItems": 500
                }
              },
              "required": [
                "columns",
                "rows"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "progress"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "value": {
                  "type": "number",
                  "minimum": 0,
                  "maximum": 100
                }
              },
              "required": [
                "label",
                "value"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "alert"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "text": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 2000
                },
                "severity": {
                  "enum": [
                    "info",
                    "success",
                    "warning",
                    "error"
                  ]
                }
              },
              "required": [
                "text",
                "severity"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "svg-chart"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "kind": {
                  "enum": [
                    "bar",
                    "line"
                  ]
                },
                "labels": {
                  "type": "array",
                  "items": {
                    "type": "string",
                    "minLength": 1,
                    "maxLength": 100
                  },
                  "maxItems": 500
                },
                "series": {
                  "type": "array",
                  "items": {
                    "type": "object",
                    "properties": {
                      "label": {
                        "type": "string",
                        "minLength": 1,
                        "maxLength": 100
                      },
                      "values": {
                        "type": "array",
                        "items": {
                          "type": "number",
                          "minimum": -9007199254740991,
                          "maximum": 9007199254740991
                        },
                        "maxItems": 500
                      }
                    },
                    "required": [
                      "label",
                      "values"
                    ],
                    "additionalProperties": false
                  },
                  "maxItems": 20
                }
              },
              "required": [
                "kind",
                "labels",
                "series"
              ],
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "toolbar"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                }
              },
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "type": {
              "const": "tabs"
            },
            "key": {
              "type": "string",
              "minLength": 1,
              "maxLength": 64,
              "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
            },
            "props": {
              "type": "object",
              "properties": {
                "label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "aria_label": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 256
                },
                "disabled": {
                  "type": "boolean"
                },
                "active_key": {
                  "type": "string",
                  "minLength": 1,
                  "maxLength": 64,
                  "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
                }
              },
              "additionalProperties": false
            },
            "children": {
              "type": "array",
              "items": {
                "$ref": "#/$defs/node"
              },
              "maxItems": 2000
            }
          },
          "required": [
            "type",
            "key",
            "props",
            "children"
          ],
          "additionalProperties": false
        }
      ]
    },
    "event": {
      "type": "object",
      "properties": {
        "node_key": {
          "type": "string",
          "minLength": 1,
          "maxLength": 64,
          "pattern": "^[A-Za-z][A-Za-z0-9_-]*$"
        },
        "event_type": {
          "enum": [
            "click",
            "input",
            "change",
            "select"
          ]
        },
        "value": {
          "type": [
            "string",
            "number",
            "boolean",
            "null"
          ]
        }
      },
      "required": [
        "node_key",
        "event_type",
        "value"
      ],
      "additionalProperties": false
    }
  }
}
)json";

namespace {

// A schema built into the program that does not read or compile is a defect of the build: stop.
[[noreturn]] void build_defect(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

common::CompiledSchema compile_part(const char* pointer) {
    auto doc = common::parse_strict(UI_TREE_SCHEMA);
    if (!doc) build_defect("bundled UI schema");
    const common::Json& part = pointer[0] ? doc->at(common::Json::json_pointer(pointer)) : *doc;
    auto compiled = common::CompiledSchema::compile(part);
    if (!compiled) build_defect("compiled UI schema");
    return std::move(*compiled);
}

} // namespace

const common::CompiledSchema& compiled_ui_schema() {
    static const common::CompiledSchema schema = compile_part("");
    return schema;
}

bool matches_event_schema(const common::Json& event) {
    static const common::CompiledSchema schema = compile_part("/$defs/event");
    return schema.is_valid(event);
}

} // namespace nembra::ui
