"use strict";
// Message texts taken apart (body and attributes), and an event filter's
// where clause turned into the groups of the library's message search.

const { StatusCodes, FilterOperator, ObjectTypeIds, resolveNodeId, sameNodeId } = require("node-opcua");

const RS = "\u001e";
const US = "\u001f";
const ESC = "\u001b";

// text = body [RS count {RS attribute}], attribute = id [US value]; ESC
// makes the character after it plain.
function parseMessageText(text) {
  // Each field keeps where its unescaped US characters are, so that an
  // attribute splits into ID and value after the escapes are gone.
  const fields = [];
  let current = "";
  let separators = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === ESC && i + 1 < text.length) {
      current += text[++i];
    } else if (c === RS) {
      fields.push({ text: current, us: separators });
      current = "";
      separators = [];
    } else {
      if (c === US) separators.push(current.length);
      current += c;
    }
  }
  fields.push({ text: current, us: separators });
  const attributes = [];
  // fields[1] is the count the text claims; the fields present are what counts.
  for (let k = 2; k < fields.length; k++) {
    const f = fields[k];
    const at = f.us.length ? f.us[0] : f.text.length;
    attributes.push({ id: f.text.slice(0, at), value: f.us.length ? f.text.slice(at + 1) : "" });
  }
  return { body: fields[0].text, attributes };
}

// A refused filter: the status the client gets, and why.
class FilterError extends Error {
  constructor(statusCode, why) {
    super(why);
    this.statusCode = statusCode;
  }
}

// The field an operand names: "Message", "Category", "Attribute7", ...
function operandField(operand) {
  const path = operand.browsePath || [];
  if (path.length !== 1) return null;
  return path[0].name;
}

const BODY_TEXT = 32;
const MAX_GROUPS = 64;

// An OPC UA Like pattern in the library's wildcards: % any run, _ one
// character. Characters the library would read as wildcards of its own
// (*, ?, #), character lists and escapes have no exact form there.
function likePattern(text) {
  if (/[*?#[\]\\]/.test(text)) {
    throw new FilterError(StatusCodes.BadFilterLiteralInvalid,
      `the pattern '${text}' holds *, ?, #, [, ] or \\, which the message search cannot match literally`);
  }
  return text.replace(/%/g, "*").replace(/_/g, "?");
}

function equalsPattern(text) {
  if (/[*?#]/.test(text)) {
    throw new FilterError(StatusCodes.BadFilterLiteralInvalid,
      `the text '${text}' holds *, ? or #, which the message search reads as wildcards`);
  }
  return text;
}

const TRUE_GROUPS = () => [{ category: null, terms: [] }];

// The groups (an OR of AND-groups) of a where clause; [] passes nothing,
// null means no where clause. Throws FilterError for what the search cannot
// express.
function whereGroups(whereClause, ownEventTypes) {
  const elements = (whereClause && whereClause.elements) || [];
  if (elements.length === 0) return null;
  const seen = new Set();
  const groupsOf = (index) => {
    if (index < 0 || index >= elements.length || seen.has(index)) {
      throw new FilterError(StatusCodes.BadContentFilterInvalid, `element ${index} is no element of the filter or refers back`);
    }
    seen.add(index);
    const element = elements[index];
    const ops = element.filterOperands || [];
    const operand = (k) => {
      const o = ops[k];
      if (!o) throw new FilterError(StatusCodes.BadFilterOperandCountMismatch, `element ${index} lacks operand ${k}`);
      return o;
    };
    const kind = (o) => o.schema.name;
    let result;
    switch (element.filterOperator) {
      case FilterOperator.And:
      case FilterOperator.Or: {
        if (ops.length !== 2 || kind(ops[0]) !== "ElementOperand" || kind(ops[1]) !== "ElementOperand") {
          throw new FilterError(StatusCodes.BadFilterOperandInvalid, `element ${index}: And and Or take two elements`);
        }
        const a = groupsOf(ops[0].index);
        const b = groupsOf(ops[1].index);
        if (element.filterOperator === FilterOperator.Or) {
          result = a.concat(b);
        } else {
          result = [];
          for (const x of a) {
            for (const y of b) {
              if (x.category !== null && y.category !== null && x.category !== y.category) continue;
              result.push({ category: x.category ?? y.category, terms: x.terms.concat(y.terms) });
            }
          }
        }
        break;
      }
      case FilterOperator.OfType: {
        const o = operand(0);
        if (kind(o) !== "LiteralOperand") {
          throw new FilterError(StatusCodes.BadFilterOperandInvalid, `element ${index}: OfType takes a type`);
        }
        const typeId = o.value.value;
        const ours = ownEventTypes.some((t) => sameNodeId(resolveNodeId(t), typeId));
        result = ours ? TRUE_GROUPS() : [];
        break;
      }
      case FilterOperator.Equals:
      case FilterOperator.Like: {
        let field = operand(0);
        let literal = operand(1);
        if (kind(field) === "LiteralOperand" && element.filterOperator === FilterOperator.Equals) {
          [field, literal] = [literal, field];
        }
        if (kind(field) !== "SimpleAttributeOperand" || kind(literal) !== "LiteralOperand") {
          throw new FilterError(StatusCodes.BadFilterOperandInvalid,
            `element ${index}: compares a field with a literal only`);
        }
        const name = operandField(field);
        const value = literal.value ? literal.value.value : null;
        const like = element.filterOperator === FilterOperator.Like;
        if (name === "Category" && !like) {
          const n = Number(value);
          if (!Number.isInteger(n) || n < 1 || n > 0xfffffffe) {
            throw new FilterError(StatusCodes.BadFilterLiteralInvalid, `element ${index}: a category is 1 to 4294967294`);
          }
          result = [{ category: n, terms: [] }];
        } else if (name === "Message" || /^Attribute[0-9]+$/.test(name || "")) {
          const text = value && typeof value === "object" && "text" in value ? value.text : value;
          if (typeof text !== "string" && typeof text !== "number") {
            throw new FilterError(StatusCodes.BadFilterLiteralInvalid, `element ${index}: the literal is no text`);
          }
          const pattern = like ? likePattern(String(text)) : equalsPattern(String(text));
          const attrId = name === "Message" ? BODY_TEXT : Number(name.slice("Attribute".length));
          result = [{ category: null, terms: [{ attrId, pattern }] }];
        } else {
          throw new FilterError(StatusCodes.BadFilterOperandInvalid,
            `element ${index}: the message search tests Category (Equals), Message and AttributeN (Equals, Like) only, not ${name}`);
        }
        break;
      }
      default:
        throw new FilterError(StatusCodes.BadFilterOperatorUnsupported,
          `element ${index}: operator ${FilterOperator[element.filterOperator]} has no form in the message search`);
    }
    if (result.length > MAX_GROUPS) {
      throw new FilterError(StatusCodes.BadContentFilterInvalid, `the filter expands to more than ${MAX_GROUPS} groups`);
    }
    return result;
  };
  const groups = groupsOf(0);
  return groups;
}

// The base and our own event type, which every message is.
function ownEventTypeIds(messageEventTypeId) {
  return [resolveNodeId(ObjectTypeIds.BaseEventType), messageEventTypeId];
}

module.exports = { parseMessageText, whereGroups, FilterError, ownEventTypeIds, likePattern, BODY_TEXT };
