/*
 * Holds the service's API description as one compile-time string: JSON with six double-brace
 * placeholders for the schemes, description, title, version, host and base path. It is not valid
 * JSON until the schemes placeholder is replaced, so the text has to be filled in before a JSON
 * parser reads it. Operations point by $ref to schemas under "definitions", and their "security"
 * entries name the ApiKeyAuth scheme declared at the end, which is the Authorization header.
 * Renaming a schema or that scheme therefore means changing each place that refers to it. The
 * paths are relative to the base path, as Swagger 2.0 defines them.
 */
#pragma once
// The fixed text of the API document (Swagger 2.0, four-space indents).

namespace docs {

// The schemes placeholder stands outside quotes, so its replacement must be a whole JSON value,
// such as ["http"]; the other five stand inside quotes, so theirs must be string content already
// escaped for JSON: a bare quote in the title would end the string early. The DOC delimiter is
// needed because the text itself contains a parenthesis followed by a quote, as after "at most
// 1000", which would close a plain raw string. Backslashes stay as written, so \" reaches the
// reader as a JSON escape. The text begins at the brace and ends at the last one, with no newline
// around it.
inline constexpr const char* kDocTemplate = R"DOC({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{.Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "license": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/debug": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "测试接口",
                "operationId": "get-string",
                "parameters": [
                    {
                        "description": "网关配置",
                        "name": "gateway",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/model.Gateway"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Global"
                        }
                    }
                }
            }
        },
        "/reload": {
            "put": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "重载配置",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Message"
                        }
                    }
                }
            }
        },
        "/metrics": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "text/plain"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "运行指标",
                "description": "Per-gateway and per-process delivery figures in the Prometheus text format 0.0.4. Needs metrics.view.",
                "responses": {
                    "200": {
                        "description": "OK"
                    }
                }
            }
        },
        "/status": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "text/html"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "状态页面",
                "description": "A self-contained HTML page of the gateways' figures that refreshes every 2 s from status.json. Needs status.view.",
                "responses": {
                    "200": {
                        "description": "OK"
                    }
                }
            }
        },
        "/status.json": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "状态数据",
                "description": "The figures the status page shows: per gateway name, mode, masked URL, node count, counters, last status and error, sends and failures per 10 s over the last 10 minutes.",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Global"
                        }
                    }
                }
            }
        },
        "/deadletters": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "死信列表",
                "description": "With delivery.mode=spool: the payloads their endpoint refused for good (a status other than 2xx, 408, 425, 429, 5xx), oldest first, with the gateway's id and name, the node, the time, the status, up to 512 bytes of the reply and the payload as text up to 4 KiB. Needs deadletters.view.",
                "parameters": [
                    {
                        "type": "string",
                        "description": "a gateway's id or name; all gateways when absent",
                        "name": "gateway",
                        "in": "query"
                    },
                    {
                        "type": "integer",
                        "description": "at most this many (default 100, at most 1000)",
                        "name": "limit",
                        "in": "query"
                    },
                    {
                        "type": "integer",
                        "description": "skips this many",
                        "name": "offset",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{\"total\":n,\"limit\":n,\"offset\":n,\"deadletters\":[{\"id\",\"gatewayId\",\"gatewayName\",\"node\",\"time\",\"status\",\"reply\",\"payload\",\"payloadBytes\",\"truncated\"}]}"
                    }
                }
            },
            "delete": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "删除死信",
                "description": "With delivery.mode=spool: deletes the dead letters of every gateway, or of one. Needs deadletters.delete.",
                "parameters": [
                    {
                        "type": "string",
                        "description": "a gateway's id or name; all gateways when absent",
                        "name": "gateway",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{\"deleted\":n}"
                    }
                }
            }
        },
        "/deadletters/replay": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "HttpClient"
                ],
                "summary": "重发死信",
                "description": "With delivery.mode=spool: puts the dead letters of every gateway, or of one, back at the tail of their gateway's spool, in their order, to be sent again. Needs deadletters.add.",
                "parameters": [
                    {
                        "type": "string",
                        "description": "a gateway's id or name; all gateways when absent",
                        "name": "gateway",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{\"replayed\":n}"
                    }
                }
            }
        }
    },
    "definitions": {
        "model.Gateway": {
            "type": "object",
            "properties": {
                "id": {
                    "type": "string"
                },
                "name": {
                    "type": "string"
                },
                "settings": {
                    "type": "object",
                    "$ref": "#/definitions/model.Settings"
                },
                "type": {
                    "type": "string"
                }
            }
        },
        "model.Global": {
            "type": "object",
            "additionalProperties": true
        },
        "model.Message": {
            "type": "object",
            "properties": {
                "message": {
                    "type": "string"
                }
            }
        },
        "model.NameValue": {
            "type": "object",
            "properties": {
                "name": {
                    "type": "string"
                },
                "value": {
                    "type": "string"
                }
            }
        },
        "model.Settings": {
            "type": "object",
            "properties": {
                "headers": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/model.NameValue"
                    }
                },
                "interval": {
                    "type": "integer"
                },
                "messageType": {
                    "type": "string"
                },
                "method": {
                    "type": "string"
                },
                "node": {
                    "type": "string"
                },
                "params": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/model.NameValue"
                    }
                },
                "template": {
                    "type": "string"
                },
                "timeout": {
                    "type": "integer"
                },
                "url": {
                    "type": "string"
                }
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})DOC";

}  // namespace docs
