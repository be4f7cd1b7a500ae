#include "contract/schemas.hpp"

#include <cstdio>
#include <cstdlib>

#include "contract/defect.hpp"
#include "contract/texts.hpp"

namespace nembra::contract {

// Regular expressions inside these texts are JSON strings: every backslash of a pattern is doubled.

const std::string_view manifest_schema_text = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["format_version", "id", "version", "name", "summary", "description", "category", "tags", "seo",
               "icon_path", "abi_version", "ui_schema_version", "permissions", "entrypoint", "min_runtime"],
  "properties": {
    "format_version": {"const": "1.0"},
    "id": {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
    "version": {
      "type": "string", "minLength": 1, "maxLength": 128,
      "pattern": "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:-(?:(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$"
    },
    "name": {"type": "string", "minLength": 1, "maxLength": 100},
    "summary": {"type": "string", "minLength": 1, "maxLength": 240},
    "description": {"type": "string", "minLength": 1, "maxLength": 10000},
    "category": {"type": "string", "minLength": 1, "maxLength": 64, "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
    "tags": {
      "type": "array", "maxItems": 20, "uniqueItems": true,
      "items": {"type": "string", "minLength": 1, "maxLength": 40}
    },
    "seo": {
      "type": "object",
      "additionalProperties": false,
      "required": ["title", "description"],
      "properties": {
        "title": {"type": "string", "minLength": 1, "maxLength": 70},
        "description": {"type": "string", "minLength": 1, "maxLength": 160}
      }
    },
    "icon_path": {
      "type": "string", "minLength": 1, "maxLength": 256,
      "pattern": "^(?!/)(?!.*\\\\)(?!.*:)(?!.*(?:^|/)\\.\\.?(?:/|$))(?!.*//)[A-Za-z0-9_./-]+$"
    },
    "abi_version": {"const": "1.0"},
    "ui_schema_version": {"const": "1.0"},
    "permissions": {
      "type": "array", "maxItems": 7, "uniqueItems": true,
      "items": {"enum": ["storage.read", "storage.write", "file.pick", "file.read", "file.save", "network.fetch",
                         "clipboard.write"]}
    },
    "entrypoint": {"const": "module.wasm"},
    "min_runtime": {"const": "1.0.0"}
  }
})json";

const std::string_view contract_schema_text = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["contract_version", "tool_id", "actions"],
  "properties": {
    "contract_version": {"const": "1.0"},
    "tool_id": {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
    "actions": {
      "type": "array", "minItems": 1, "maxItems": 100,
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["id", "description", "input_schema", "output_schema", "permissions", "side_effect",
                     "idempotent", "timeout_ms"],
        "properties": {
          "id": {"type": "string", "minLength": 1, "maxLength": 64, "pattern": "^[a-z][a-z0-9_-]*$"},
          "description": {"type": "string", "minLength": 1, "maxLength": 1000},
          "input_schema": {"$ref": "#/$defs/valueSchema"},
          "output_schema": {"$ref": "#/$defs/valueSchema"},
          "permissions": {
            "type": "array", "maxItems": 7, "uniqueItems": true,
            "items": {"enum": ["storage.read", "storage.write", "file.pick", "file.read", "file.save",
                               "network.fetch", "clipboard.write"]}
          },
          "side_effect": {"enum": ["none", "local-write", "network"]},
          "idempotent": {"type": "boolean"},
          "timeout_ms": {"type": "integer", "minimum": 1, "maximum": 30000}
        }
      }
    }
  },
  "$defs": {
    "valueSchema": {
      "type": "object",
      "additionalProperties": false,
      "required": ["type"],
      "properties": {
        "type": {"enum": ["object", "array", "string", "number", "integer", "boolean", "null"]},
        "properties": {
          "type": "object", "maxProperties": 100,
          "propertyNames": {"minLength": 1, "maxLength": 100},
          "additionalProperties": {"$ref": "#/$defs/valueSchema"}
        },
        "required": {
          "type": "array", "maxItems": 100, "uniqueItems": true,
          "items": {"type": "string", "minLength": 1, "maxLength": 100}
        },
        "additionalProperties": {"type": "boolean"},
        "items": {"$ref": "#/$defs/valueSchema"},
        "enum": {
          "type": "array", "minItems": 1, "maxItems": 100, "uniqueItems": true,
          "items": {"type": ["string", "number", "boolean", "null"]}
        },
        "minimum": {"type": "number", "minimum": -9007199254740991, "maximum": 9007199254740991},
        "maximum": {"type": "number", "minimum": -9007199254740991, "maximum": 9007199254740991},
        "minLength": {"type": "integer", "minimum": 0, "maximum": 1048576},
        "maxLength": {"type": "integer", "minimum": 0, "maximum": 1048576},
        "minItems": {"type": "integer", "minimum": 0, "maximum": 2000},
        "maxItems": {"type": "integer", "minimum": 0, "maximum": 2000}
      }
    }
  }
})json";

const std::string_view artifact_schema_text = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["schema_version", "tool_id", "version", "abi_version", "sha256", "signing_key_id", "signature"],
  "properties": {
    "schema_version": {"const": 1},
    "tool_id": {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
    "version": {
      "type": "string", "minLength": 1, "maxLength": 128,
      "pattern": "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:-(?:(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$"
    },
    "abi_version": {"const": "1.0"},
    "sha256": {"type": "string", "pattern": "^[a-f0-9]{64}$"},
    "signing_key_id": {"type": "string", "minLength": 1, "maxLength": 64, "pattern": "^[A-Za-z0-9_-]+$"},
    "signature": {"type": "string", "minLength": 88, "maxLength": 88, "pattern": "^[A-Za-z0-9+/]{86}==$"}
  }
})json";

const std::string_view api_schema_text = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Nembra API V1 DTO candidates — stage 9.2",
  "description": "Health/error are implemented in 9.2. Catalog/publication DTOs are candidates for their owning stages; cross-field integrity and signatures require service validation.",
  "oneOf": [
    {"$ref": "#/$defs/Health"},
    {"$ref": "#/$defs/Error"},
    {"$ref": "#/$defs/ToolSummary"},
    {"$ref": "#/$defs/ToolList"},
    {"$ref": "#/$defs/ToolDetail"},
    {"$ref": "#/$defs/ToolActions"},
    {"$ref": "#/$defs/PublicationRequest"},
    {"$ref": "#/$defs/PublicationStatus"}
  ],
  "$defs": {
    "Health": {
      "type": "object",
      "additionalProperties": false,
      "required": ["status", "api_version"],
      "properties": {
        "status": {"const": "ok"},
        "api_version": {"const": "1"}
      }
    },
    "Error": {
      "type": "object",
      "additionalProperties": false,
      "required": ["error"],
      "properties": {
        "error": {
          "type": "object",
          "additionalProperties": false,
          "required": ["code", "message", "request_id"],
          "properties": {
            "code": {"enum": ["BAD_REQUEST", "NOT_FOUND", "CONFLICT", "UNAUTHORIZED", "FORBIDDEN", "RATE_LIMITED",
                              "UNAVAILABLE", "INTEGRITY_ERROR"]},
            "message": {"type": "string", "minLength": 1, "maxLength": 512},
            "request_id": {
              "type": "string",
              "pattern": "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"
            }
          }
        }
      }
    },
    "ToolSummary": {
      "type": "object",
      "additionalProperties": false,
      "required": ["id", "version", "name", "summary", "category", "tags", "icon_path", "abi_version", "sha256",
                   "published_at"],
      "properties": {
        "id": {"$ref": "manifest.schema.json#/properties/id"},
        "version": {"$ref": "manifest.schema.json#/properties/version"},
        "name": {"$ref": "manifest.schema.json#/properties/name"},
        "summary": {"$ref": "manifest.schema.json#/properties/summary"},
        "category": {"$ref": "manifest.schema.json#/properties/category"},
        "tags": {"$ref": "manifest.schema.json#/properties/tags"},
        "icon_path": {"$ref": "manifest.schema.json#/properties/icon_path"},
        "abi_version": {"$ref": "manifest.schema.json#/properties/abi_version"},
        "sha256": {"$ref": "artifact.schema.json#/properties/sha256"},
        "published_at": {"type": "integer", "minimum": 0}
      }
    },
    "ToolList": {
      "type": "object",
      "additionalProperties": false,
      "required": ["items", "next_cursor"],
      "properties": {
        "items": {"type": "array", "maxItems": 100, "items": {"$ref": "#/$defs/ToolSummary"}},
        "next_cursor": {"type": ["string", "null"], "minLength": 1, "maxLength": 4096}
      }
    },
    "ToolDetail": {
      "type": "object",
      "additionalProperties": false,
      "required": ["tool", "manifest", "contract", "descriptor"],
      "properties": {
        "tool": {"$ref": "#/$defs/ToolSummary"},
        "manifest": {"$ref": "manifest.schema.json"},
        "contract": {"$ref": "contract.schema.json"},
        "descriptor": {"$ref": "artifact.schema.json"}
      }
    },
    "ToolActions": {
      "type": "object",
      "additionalProperties": false,
      "required": ["tool_id", "version", "actions"],
      "properties": {
        "tool_id": {"$ref": "manifest.schema.json#/properties/id"},
        "version": {"$ref": "manifest.schema.json#/properties/version"},
        "actions": {"$ref": "contract.schema.json#/properties/actions"}
      }
    },
    "PublicationRequest": {
      "type": "object",
      "additionalProperties": false,
      "required": ["descriptor", "manifest", "contract", "r2_key", "request_id"],
      "properties": {
        "descriptor": {"$ref": "artifact.schema.json"},
        "manifest": {"$ref": "manifest.schema.json"},
        "contract": {"$ref": "contract.schema.json"},
        "r2_key": {
          "type": "string", "minLength": 1, "maxLength": 512,
          "pattern": "^tools/[a-z0-9-]+/[^/]+/[a-f0-9]{64}\\.tool$"
        },
        "request_id": {
          "type": "string",
          "pattern": "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"
        }
      }
    },
    "PublicationStatus": {
      "type": "object",
      "additionalProperties": false,
      "required": ["request_id", "tool_id", "version", "status"],
      "properties": {
        "request_id": {
          "type": "string",
          "pattern": "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"
        },
        "tool_id": {"$ref": "manifest.schema.json#/properties/id"},
        "version": {"$ref": "manifest.schema.json#/properties/version"},
        "status": {"enum": ["uploaded", "validated", "published", "failed", "revoked"]}
      }
    }
  }
})json";

namespace detail {

void build_defect(std::string_view text) {
    std::fprintf(stderr, "nembra: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

} // namespace detail

namespace {

common::CompiledSchema compile_embedded(std::string_view text, std::string_view defect) {
    auto document = common::parse_strict(text);
    if (!document) detail::build_defect(text::defect_schema_json);
    auto compiled = common::CompiledSchema::compile(*document);
    if (!compiled) detail::build_defect(defect);
    return std::move(*compiled);
}

} // namespace

// Function-local statics: the first caller compiles, concurrent first callers wait for it.
const common::CompiledSchema& manifest_schema() {
    static const common::CompiledSchema schema =
        compile_embedded(manifest_schema_text, text::defect_manifest_schema);
    return schema;
}

const common::CompiledSchema& contract_schema() {
    static const common::CompiledSchema schema =
        compile_embedded(contract_schema_text, text::defect_contract_schema);
    return schema;
}

const common::CompiledSchema& artifact_schema() {
    static const common::CompiledSchema schema =
        compile_embedded(artifact_schema_text, text::defect_artifact_schema);
    return schema;
}

} // namespace nembra::contract
