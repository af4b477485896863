#pragma once
// The fixed text of the API document (Swagger 2.0, four-space indents).

namespace docs {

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
